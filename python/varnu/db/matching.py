"""Connection-free comparison forms of the translation memory: match text and tag signatures.

The store keeps `canonical_match_text` of every source beside it, so a change of these rules
must raise `PLACEHOLDER_INDEX_VERSION`: rows written under an older version are re-indexed.
"""

from typing import Optional, Sequence, Tuple

from varnu._typecheck import check_instance, check_str, type_error
from varnu.data.structure import Data, Tags
from varnu.data.tag_types import TieData
from varnu.placeholders import CanonicalPlaceholderText, canonicalize

__all__ = [
    "PLACEHOLDER_INDEX_VERSION",
    "TagSignature",
    "normalize_text",
    "canonical_match_text",
    "tags_signature",
    "tags_signature_from_tags",
    "tag_rows_signature",
]

PLACEHOLDER_INDEX_VERSION = 1

# (code type, pair id) per inline code of the source side, in code order.
TagSignature = Sequence[Tuple[str, Optional[str]]]

_MARK = "\x1f"
_TOKEN_OPEN = "\ufdd0VARNU"
_TOKEN_CLOSE = "\ufdef"


def normalize_text(value):
    """``value`` case-folded, with every whitespace run made one space and the ends trimmed.

    The whitespace set is the host's (the 29 code points ``str.split`` splits on, the
    placeholder mark U+001F among them).
    """
    check_str(value)
    return " ".join(value.casefold().split())


def _normalize_canonical_text(value):
    """`normalize_text` that keeps each placeholder mark in place."""
    check_str(value)
    folded = value.casefold()
    index = 0
    while True:
        token = f"{_TOKEN_OPEN}{index}{_TOKEN_CLOSE}"
        folded_token = token.casefold()
        if folded_token not in folded:
            break
        index += 1
    return normalize_text(value.replace(_MARK, token)).replace(folded_token, _MARK)


def canonical_match_text(value):
    """The stored and queried comparison form of a source: (match text, placeholder signature)."""
    check_str(value)
    canonical = canonicalize(value)
    return CanonicalPlaceholderText(
        _normalize_canonical_text(canonical.text), canonical.signature
    )


def tags_signature(unit):
    """The inline-code signature of a unit's source side; empty without tags."""
    check_instance(unit, Data, "varnu.data.structure.Data")
    if unit.tags is None:
        return ()
    return tags_signature_from_tags(unit.tags)


def tags_signature_from_tags(tags):
    """(type value, pair id) of each source code, by ``order`` (stable)."""
    check_instance(tags, Tags, "varnu.data.structure.Tags")
    codes = list(tags.source_tag_map.values())
    for code in codes:
        check_instance(code, TieData, "varnu.data.tag_types.TieData")
        check_str(code.type.value)
    codes.sort(key=lambda code: code.order)
    return tuple((code.type.value, code.pair_id) for code in codes)


def tag_rows_signature(rows):
    """The signature of stored tag rows (type, pair id), an empty pair id read as None."""
    signature = []
    for row in rows:
        if (
            not isinstance(row, (tuple, list))
            or len(row) != 2
            or not isinstance(row[0], str)
            or not isinstance(row[1], str)
        ):
            raise type_error("tuple[str, str]", row)
        tag_type, pair_id = row
        signature.append((tag_type, pair_id or None))
    return tuple(signature)
