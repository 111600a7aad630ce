"""Connection-free comparison forms of the translation memory: match text, tag signatures, and
the match results made from candidate rows.

The store keeps `canonical_match_text` of every source beside it, so a change of these rules
must raise `PLACEHOLDER_INDEX_VERSION`: rows written under an older version are re-indexed.
"""

import functools
from collections.abc import Mapping
from typing import Optional, Sequence, Tuple

from varnu._typecheck import check_bool, check_instance, check_str, check_str_or_none, check_tuple, type_error
from varnu.data.structure import Data, Tags
from varnu.data.tag_types import TieData
from varnu.db.models import MatchRow
from varnu.placeholders import CanonicalPlaceholderText, canonicalize, reform
from varnu.types.match import MatchResult

__all__ = [
    "PLACEHOLDER_INDEX_VERSION",
    "TagSignature",
    "normalize_text",
    "canonical_match_text",
    "tags_signature",
    "tags_signature_from_tags",
    "tag_rows_signature",
    "rows_to_match_results",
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
    if len(value) > _RECENT_TEXT_LIMIT:
        return _canonical_match_text(value)
    return _recent_canonical_match_text(value)


def _canonical_match_text(value):
    canonical = canonicalize(value)
    return CanonicalPlaceholderText(
        _normalize_canonical_text(canonical.text), canonical.signature
    )


# A search needs the form of its query for every page and often of candidates with the very
# same text; the form of a text never changes, and a few recent ones are all that repeat.
# Long texts are not kept, so what is kept stays small.
_RECENT_TEXT_LIMIT = 4096
_recent_canonical_match_text = functools.lru_cache(maxsize=64)(_canonical_match_text)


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


def _reformed_translation(candidate_source, candidate_target, query_source):
    """The candidate's target with its placeholders re-formed for the query, and whether that
    changed it; (None, False) without a target or when it cannot be re-formed."""
    check_str(candidate_source)
    check_str_or_none(candidate_target)
    check_str(query_source)
    if candidate_target is None:
        return None, False
    try:
        reformed = reform(candidate_source, candidate_target, query_source)
    except ValueError:
        return None, False
    return reformed.text, reformed.changed


def _rank_key(result):
    return (result.can_apply, result.score)


def rows_to_match_results(rows, source, previous_source, next_source, require_context,
                          require_tags, source_tag_signature, candidate_tag_signatures):
    """One `MatchResult` per candidate row, applicable first, then by score (ties keep their
    row order)."""
    check_str(source)
    check_str(previous_source)
    check_str(next_source)
    check_bool(require_context)
    check_bool(require_tags)
    check_tuple(source_tag_signature)
    if not isinstance(candidate_tag_signatures, Mapping):
        raise type_error("dict", candidate_tag_signatures)
    query = canonical_match_text(source)
    query_previous = normalize_text(previous_source)
    query_next = normalize_text(next_source)
    results = []
    for row in rows:
        check_instance(row, MatchRow, "varnu.db.models.MatchRow")
        if row.source_match_text and row.placeholder_signature:
            candidate = CanonicalPlaceholderText(row.source_match_text, row.placeholder_signature)
        else:
            candidate = canonical_match_text(row.source_text)
        source_equal = candidate == query
        if require_context:
            previous_equal = normalize_text(row.previous_source) == query_previous
            next_equal = normalize_text(row.next_source) == query_next
        else:
            previous_equal = next_equal = True
        if require_tags:
            signature = candidate_tag_signatures.get(row.id, ())
            if not isinstance(signature, tuple):
                raise type_error("tuple", signature)
            tags_equal = signature == source_tag_signature
        else:
            tags_equal = True
        in_context = (
            (require_context or require_tags)
            and source_equal and previous_equal and next_equal and tags_equal
        )
        translation, reformed = _reformed_translation(row.source_text, row.target_text, source)
        results.append(MatchResult(
            unit_id=row.unit_key,
            score=1.0 if in_context else row.score,
            kind="ice" if in_context else ("exact" if source_equal else "fuzzy"),
            source_equal=source_equal,
            tags_equal=tags_equal,
            previous_equal=previous_equal,
            next_equal=next_equal,
            translation=translation,
            placeholders_reformed=reformed,
            can_apply=tags_equal and translation is not None,
        ))
    # Python's sort stays stable with reverse=True: equal keys keep their row order.
    results.sort(key=_rank_key, reverse=True)
    return results
