"""Reading IDML packages: one unit per paragraph of text in the package's stories.

The package is checked against fixed limits from its central directory alone before any story
is inflated; then one story at a time is inflated through a bounded stream and parsed
incrementally, each paragraph being emptied as soon as its unit is built. Character ranges with
a character style of their own become paired inline codes.

Paragraphs are numbered by `paragraph_keys`, the one rule the IDML writer uses as well to find
the paragraph a unit key names.
"""

from __future__ import annotations

from typing import Iterator

from varnu._typecheck import (
    check_int,
    check_str,
    type_error,
)
from varnu.data.structure import CodePart, Data, Meta, Tags, TextPart, TranslationStatus
from varnu.data.tag_types import TieData, TieType
from varnu.parsers._zip_package import archive_faults, check_member_name, check_package_size, preflight
from varnu.parsers.base import BaseExtractor, DocumentReaderHeader, checked_field
from varnu.parsers.tmx.xml_utils import clear_element, is_tag, iterparse_safe
from varnu.types.content import TagSyntax

__all__ = ["IdmlExtractor"]

ExtractItem = tuple[str, Data]

IDML_NS = "http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging"
IDML_NSMAP = {"idPkg": IDML_NS}

_MAX_STORY_BYTES = 536870912

_DEFAULT_CHARACTER_STYLE = "CharacterStyle/$ID/[No character style]"
_STORY_PREFIX = "Stories/Story_"
# Every this many paragraphs the emptied paragraphs before the current one are dropped too.
_PRUNE_EVERY = 256


def _validate_member_name(name):
    check_member_name(name, "IDML")


def _is_story(name):
    check_str(name)
    return name.startswith(_STORY_PREFIX) and name.endswith(".xml")


def _check_story(record):
    if _is_story(record.filename) and record.file_size > _MAX_STORY_BYTES:
        raise ValueError("IDML Story exceeds its decompression limit: " + record.filename)


def _preflight_package(path, archive):
    """The package's stories, sorted by member name, once its whole directory passed."""
    records = preflight(path, archive, "IDML", _check_story)
    stories = (record for record in records if _is_story(record.filename))
    return tuple(sorted(stories, key=lambda record: record.filename))


class _BoundedStoryReader:
    """A binary stream that fails once the wrapped stream delivers more than ``limit`` bytes."""

    __slots__ = ("_stream", "_limit", "_label", "_bytes_read")

    def __init__(self, stream, limit, label):
        check_int(limit)
        check_str(label)
        self._stream = stream
        self._limit = limit
        self._label = label
        self._bytes_read = 0

    def read(self, size=-1):
        check_int(size)
        allowance = self._limit - self._bytes_read + 1
        request = allowance if size < 0 or size > allowance else size
        request = max(request, 0)
        try:
            data = self._stream.read(request)
        except Exception:
            # The archive refuses a member that inflates past its declared size: the story's limit.
            if getattr(self._stream, "overran", False):
                raise ValueError("IDML Story exceeds its decompression limit: " + self._label) from None
            raise
        if not isinstance(data, bytes):
            raise type_error("bytes", data)
        self._bytes_read += len(data)
        if self._bytes_read > self._limit:
            raise ValueError("IDML Story exceeds its decompression limit: " + self._label)
        return data


def _story_name(story_file):
    check_str(story_file)
    name = story_file[8:] if story_file.startswith("Stories/") else story_file
    return name[:-4] if name.endswith(".xml") else name


def _collect_content_text(element):
    pieces = []
    for node in element.iterdescendants("{*}Content", "{*}Br"):
        if is_tag(node, "Br"):
            pieces.append("\n")
        elif node.text:
            pieces.append(node.text)
    return "".join(pieces)


def _unit(key, source, tags, story_file):
    unit = Data(source=source, tags=tags, meta=Meta(), status=TranslationStatus.UNKNOWN)
    unit.extensions = {"story": story_file, "input_format": "idml"}
    return key, unit


def _is_outermost(paragraph):
    return next(paragraph.iterancestors("{*}ParagraphStyleRange"), None) is None


def _paragraph_key(story_name, paragraph_index):
    return story_name + ":p" + str(paragraph_index)


def paragraph_keys(paragraphs, story_name, has_unit):
    """Pair each paragraph of one story, in the order their elements end, with its unit key.

    ``has_unit(paragraph)`` tells whether the paragraph yields a unit; a paragraph without one
    gets the key None and takes no number. The reader numbers its units by this rule, and the
    writer finds a unit's paragraph by it, so empty paragraphs and paragraphs nested in other
    paragraphs (numbered before the one enclosing them, as they end first) count alike on both
    sides.
    """
    check_str(story_name)
    index = 0
    for paragraph in paragraphs:
        if has_unit(paragraph):
            yield paragraph, _paragraph_key(story_name, index)
            index += 1
        else:
            yield paragraph, None


class IdmlExtractor(DocumentReaderHeader, BaseExtractor):
    """Yields one unit per paragraph with text of an IDML package's stories."""

    filepath = checked_field("filepath", check_str)

    def __init__(self, filepath, source_locale="", target_locale=None):
        check_str(filepath)
        self._init_header(
            source_locale,
            target_locale,
            {"input_format": "idml", "source_file": filepath, "source_idml": filepath},
        )
        self._filepath = filepath

    def _native_tag_syntax(self):
        return TagSyntax.IDML

    def _extract(self) -> Iterator[ExtractItem]:
        from varnu._native import ZipArchive

        self._fill_languages()
        path = self._filepath
        check_package_size(path, "IDML")
        with archive_faults(path, "IDML"), ZipArchive(path=path) as archive:
            for record in _preflight_package(path, archive):
                yield from self._extract_story(archive, record)

    def _extract_story(self, archive, record):
        story_file = record.filename
        story_name = _story_name(story_file)
        with archive.open_member(record.index) as member:
            stream = _BoundedStoryReader(
                member, min(record.file_size, _MAX_STORY_BYTES), story_file
            )
            paragraphs = iterparse_safe(
                stream,
                ("end",),
                tag="{*}ParagraphStyleRange",
                label="IDML story %s of '%s'" % (story_file, self._filepath),
            )
            items = {}

            def has_unit(paragraph):
                item = self._extract_paragraph(paragraph, story_name, story_file, 0)
                items[paragraph] = item
                return item is not None

            processed = 0
            prune_due = False
            for paragraph, key in paragraph_keys(
                (element for _, element in paragraphs), story_name, has_unit
            ):
                processed += 1
                item = items.pop(paragraph)
                if key is not None:
                    yield key, item[1]
                if processed % _PRUNE_EVERY == 0:
                    prune_due = True
                # Earlier siblings of a nested paragraph may be its enclosing paragraph's text,
                # still to be read: the pruning waits for an outermost paragraph.
                if prune_due and _is_outermost(paragraph):
                    clear_element(paragraph)
                    prune_due = False
                else:
                    paragraph.clear(keep_tail=False)

    def _extract_paragraph(self, psr, story_name, story_file, paragraph_index):
        check_str(story_name)
        check_str(story_file)
        check_int(paragraph_index)
        ranges = [child for child in psr if _is_element(child, "CharacterStyleRange")]
        if not ranges:
            return None
        if len(ranges) == 1:
            text = _collect_content_text(ranges[0]).strip()
            if not text:
                return None
            return _unit(_paragraph_key(story_name, paragraph_index), text, None, story_file)
        return self._extract_styled_paragraph(ranges, story_name, story_file, paragraph_index)

    def _extract_styled_paragraph(self, char_ranges, story_name, story_file, paragraph_index):
        if not isinstance(char_ranges, list):
            raise type_error("list", char_ranges)
        check_str(story_name)
        check_str(story_file)
        check_int(paragraph_index)
        parts = []
        tag_map = {}
        pieces = []
        n = 0
        k = 0
        for char_range in char_ranges:
            style = char_range.get("AppliedCharacterStyle") or ""
            text = _collect_content_text(char_range)
            if not text:
                continue
            if not style or style == _DEFAULT_CHARACTER_STYLE:
                parts.append(TextPart(text))
                pieces.append(text)
                continue
            pair_id = "pair" + str(k)
            k += 1
            opening = "t" + str(n)
            tag_map[opening] = TieData(
                opening,
                TieType.CUSTOM_OPEN,
                {"style": style},
                position=n,
                order=n,
                pair_id=pair_id,
                original_name="CharacterStyleRange",
            )
            parts.append(CodePart(opening))
            n += 1
            parts.append(TextPart(text))
            pieces.append(text)
            closing = "t" + str(n)
            tag_map[closing] = TieData(
                closing,
                TieType.CUSTOM_CLOSE,
                position=n,
                order=n,
                pair_id=pair_id,
                original_name="CharacterStyleRange",
            )
            parts.append(CodePart(closing))
            n += 1
        source = "".join(pieces).strip()
        if not source:
            return None
        tags = None
        if tag_map:
            tags = Tags(source_tag_map=tag_map, target_tag_map={}, source_parts=parts, target_parts=[])
        return _unit(_paragraph_key(story_name, paragraph_index), source, tags, story_file)


def _is_element(node, local):
    return isinstance(node.tag, str) and is_tag(node, local)
