"""The inline content of a TMX `seg`: plain text, a tag map and the segment parts."""

from varnu._typecheck import type_error
from varnu.data.structure import CodePart, TextPart
from varnu.data.tag_types import TieData, TieType
from varnu.parsers.tmx.helpers import TMX_TAG_MAP
from varnu.parsers.tmx.xml_utils import (
    has_inline_nodes,
    is_comment_or_pi,
    local_name,
    qualified_name,
    text_content,
    xml_namespace_data,
)

__all__ = ["TmxTagParser"]

# Elements whose content is segment text; every other element is one opaque code.
_CONTAINERS = frozenset(("hi", "sub"))


class TmxTagParser:
    """Stateless: one instance serves any number of segments, on any number of threads."""

    __slots__ = ()

    def parse_fast(self, element):
        """(text, None, None) for a segment of plain text; otherwise what `parse` gives."""
        if len(element) == 0:
            return element.text or "", None, None
        if not has_inline_nodes(element):
            # Comments and processing instructions only: the segment is still plain text.
            return text_content(element) or "", None, None
        return self.parse(element)

    def parse(self, element):
        text_chunks = []
        parts = []
        tag_map = {}
        self._append_content(element, text_chunks, parts, tag_map, {}, 0, 0)
        return "".join(text_chunks), tag_map, parts

    def _append_content(self, element, text_chunks, parts, tag_map, pair_ids, text_length, order):
        text_length = append_text_run(element.text, text_chunks, parts, text_length)
        for child in element:
            if is_comment_or_pi(child):
                # A comment or processing instruction is no part of the text; the text after it is.
                text_length = append_text_run(child.tail, text_chunks, parts, text_length)
                continue
            name = local_name(_element_tag(child))
            if name in _CONTAINERS:
                pair_id = self._container_pair_id(child, pair_ids)
                open_id = "c%d" % order
                tag_map[open_id] = self._code(
                    child, open_id, TieType.CUSTOM_OPEN, text_length, order, pair_id, original_text=None
                )
                parts.append(CodePart(open_id))
                text_length, order = self._append_content(
                    child, text_chunks, parts, tag_map, pair_ids, text_length, order + 1
                )
                close_id = "c%d" % order
                tag_map[close_id] = self._code(
                    child, close_id, TieType.CUSTOM_CLOSE, text_length, order, pair_id, original_text=None
                )
                parts.append(CodePart(close_id))
                order += 1
            else:
                tie_type = self._tie_type(child, name)
                source_pair_id = child.get("i") or child.get("id")
                pair_id = self._normalize_pair_id(source_pair_id, pair_ids)
                code_id = "c%d" % order
                # The native code's whole text: a sub-flow inside it (a `sub`) is part of the code.
                tag_map[code_id] = self._code(
                    child, code_id, tie_type, text_length, order, pair_id, original_text=text_content(child)
                )
                parts.append(CodePart(code_id))
                order += 1
            text_length = append_text_run(child.tail, text_chunks, parts, text_length)
        return text_length, order

    def _tie_type(self, element, tag_name):
        if tag_name == "it":
            position = (element.get("pos") or "").lower()
            if position == "begin":
                return TieType.CUSTOM_OPEN
            if position == "end":
                return TieType.CUSTOM_CLOSE
        return TMX_TAG_MAP.get(tag_name, TieType.CUSTOM_STANDALONE)

    def _code(self, element, code_id, tie_type, text_length, order, pair_id, *, original_text):
        return TieData(
            id=code_id,
            type=tie_type,
            attributes=dict(element.attrib),
            attribute_data=xml_namespace_data(element),
            position=text_length,
            order=order,
            pair_id=pair_id,
            original_name=qualified_name(element),
            original_text=original_text,
        )

    def _container_pair_id(self, element, pair_ids):
        source_pair_id = element.get("i") or element.get("id")
        if source_pair_id is None:
            number = len(pair_ids)
            pair_id = "p%d" % number
            pair_ids["__generated_%d" % number] = pair_id
            return pair_id
        return self._normalize_pair_id(source_pair_id, pair_ids)

    def _normalize_pair_id(self, source_pair_id, pair_ids):
        if source_pair_id is None:
            return None
        pair_id = pair_ids.get(source_pair_id)
        if pair_id is None:
            pair_id = pair_ids[source_pair_id] = "p%d" % len(pair_ids)
        return pair_id


def _element_tag(node):
    """The tag of a child of a segment: an entity reference has no place in a segment's content."""
    tag = node.tag
    if not isinstance(tag, str):
        raise type_error("str", tag)
    return tag


def append_text_run(text, text_chunks, parts, text_length):
    """Adds a run of inline text (for the TMX and the XLIFF parser); a run that follows another
    (across a skipped comment or processing instruction) joins it, so that two text parts never
    follow each other. Gives the text length after it."""
    if not text:
        return text_length
    text_chunks.append(text)
    if parts and type(parts[-1]) is TextPart:
        parts[-1] = TextPart(parts[-1].value + text)
    else:
        parts.append(TextPart(text))
    return text_length + len(text)
