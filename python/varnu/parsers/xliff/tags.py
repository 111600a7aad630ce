"""The inline content of an XLIFF `source` or `target`: plain text, a tag map and the parts.

One set of rules reads the inline elements of XLIFF 1.2 and 2.x and any element of another
namespace met inside the content. Codes and pair ids are numbered afresh in every call.
"""

from varnu.data.structure import CodePart
from varnu.data.tag_types import TieData, TieType
from varnu.parsers.tmx.tags import append_text_run as _append_text
from varnu.parsers.tmx.xml_utils import (
    has_inline_nodes,
    local_name,
    qualified_name,
    text_content,
    xml_namespace_data,
)

__all__ = ["XliffTagParser"]

_STRUCTURAL_ELEMENTS = frozenset(("g", "mrk", "pc", "sub"))
_ATOMIC_ELEMENTS = frozenset(("it", "bpt", "bx", "cp", "ec", "em", "ept", "ex", "ph", "sc", "sm", "ut", "x"))
_XLIFF_NAMESPACE_PREFIX = "urn:oasis:names:tc:xliff:document:"
_XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace"

_OPENING = frozenset(("bpt", "bx", "sc"))
_CLOSING = frozenset(("ept", "ex", "ec"))

# Lower-cased ctype or type -> (opening type, closing type).
_SEMANTIC_TYPES = {}
for _names, _pair in (
    (("b", "bold", "fmt:bold", "x-bold"), (TieType.B_OPEN, TieType.B_CLOSE)),
    (("i", "italic", "fmt:italic", "x-italic"), (TieType.I_OPEN, TieType.I_CLOSE)),
    (("em", "emphasis", "fmt:emphasis"), (TieType.EM_OPEN, TieType.EM_CLOSE)),
    (("strong", "fmt:strong"), (TieType.STRONG_OPEN, TieType.STRONG_CLOSE)),
):
    for _name in _names:
        _SEMANTIC_TYPES[_name] = _pair
_CUSTOM_PAIR = (TieType.CUSTOM_OPEN, TieType.CUSTOM_CLOSE)
_PAIR_ATTRIBUTES = ("rid", "id", "xid", "ctype")
# The XLIFF 2 reference from an `ec` (or `em`) to the `sc` (or `sm`) it closes.
_START_REFERENCE = "startRef"


class XliffTagParser:
    """Stateless: one instance serves any number of elements, on any number of threads."""

    __slots__ = ()

    def parse_fast(self, element):
        """(text, {}, []) for an element without child nodes; otherwise what `parse` gives."""
        if len(element) == 0:
            return element.text or "", {}, []
        if not has_inline_nodes(element):
            # Comments and processing instructions only: the content is still plain text.
            return text_content(element) or "", {}, []
        return self.parse(element)

    def parse(self, element):
        text_chunks = []
        parts = []
        tag_map = {}
        self._append_content(element, text_chunks, 0, parts, tag_map, {}, 0, False)
        _unpair_lone_ends(tag_map)
        return "".join(text_chunks), tag_map, parts

    def _append_content(self, element, text_chunks, text_length, parts, tag_map, pair_ids, order, include_element_code):
        if include_element_code:
            # Both codes of a container share its identifier, so its pair id and its fields.
            pair_id = self._pair_id(element, pair_ids)
            fields = self._code_fields(element)
            code_id = "c%d" % order
            tag_map[code_id] = TieData(code_id, self._open_type(element), fields[0], fields[1], text_length, order,
                                       pair_id, fields[2], None)
            parts.append(CodePart(code_id))
            order += 1
        text_length = _append_text(element.text, text_chunks, parts, text_length)
        for child in element:
            if isinstance(child.tag, str):
                if self._is_container(child):
                    text_length, order = self._append_content(
                        child, text_chunks, text_length, parts, tag_map, pair_ids, order, True
                    )
                else:
                    code_id = "c%d" % order
                    tag_map[code_id] = self._tie_data(
                        child, code_id, self._inline_type(child), text_length, order, self._pair_id(child, pair_ids)
                    )
                    parts.append(CodePart(code_id))
                    order += 1
            # A comment or processing instruction is left out; the text after it stays, one run
            # with the text before it.
            text_length = _append_text(child.tail, text_chunks, parts, text_length)
        if include_element_code:
            # The container's text is walked into the plain text; kept as the code's own text
            # too, every rendering would repeat it.
            code_id = "c%d" % order
            tag_map[code_id] = TieData(code_id, self._close_type(element), dict(fields[0]), fields[1], text_length,
                                       order, pair_id, fields[2], None)
            parts.append(CodePart(code_id))
            order += 1
        return text_length, order

    def _is_container(self, element):
        tag = element.tag
        name = local_name(tag)
        if name in _STRUCTURAL_ELEMENTS:
            return True
        has_content = element.text is not None or len(element) > 0
        namespace = self._namespace(tag)
        if namespace and not namespace.startswith(_XLIFF_NAMESPACE_PREFIX):
            return has_content
        if name in _ATOMIC_ELEMENTS:
            return False
        return has_content

    def _namespace(self, tag):
        if not isinstance(tag, str) or not tag.startswith("{"):
            return ""
        end = tag.find("}")
        return tag[1:end] if end >= 0 else ""

    def _pair_id(self, element, pair_ids):
        start = element.get(_START_REFERENCE)
        if start and start in pair_ids:
            # The end of a pair whose start came earlier in this content; a reference to a start
            # outside it (in another segment) pairs nothing.
            return pair_ids[start]
        identifier = None
        for name in _PAIR_ATTRIBUTES:
            value = element.get(name)
            if value:
                identifier = value
                break
        if identifier is None:
            return None
        pair_id = pair_ids.get(identifier)
        if pair_id is None:
            pair_id = pair_ids[identifier] = "p%d" % len(pair_ids)
        return pair_id

    def _inline_type(self, element):
        name = local_name(element.tag)
        if name in _OPENING:
            return TieType.CUSTOM_OPEN
        if name in _CLOSING:
            return TieType.CUSTOM_CLOSE
        return TieType.CUSTOM_STANDALONE

    def _open_type(self, element):
        return self._semantic_type(element, True)

    def _close_type(self, element):
        return self._semantic_type(element, False)

    def _semantic_type(self, element, is_open):
        value = element.get("ctype") or element.get("type") or ""
        pair = _SEMANTIC_TYPES.get(value.lower(), _CUSTOM_PAIR)
        return pair[0] if is_open else pair[1]

    def _tie_data(self, element, code_id, tie_type, position, order, pair_id):
        attributes, attribute_data, original_name = self._code_fields(element)
        # The native code's whole text: a sub-flow inside it (a `sub`) is part of the code.
        return TieData(code_id, tie_type, attributes, attribute_data, position, order, pair_id, original_name,
                       text_content(element))

    def _code_fields(self, element):
        """(attributes, namespace data, original name) of the element's codes."""
        attrib = element.attrib
        prefix = element.prefix
        name = local_name(element.tag)
        if not prefix and not any(key[0] == "{" for key in attrib):
            # Without a prefix or a namespaced attribute there is nothing to qualify or declare.
            return dict(attrib), "", name
        return self._qualified_attributes(element), xml_namespace_data(element), qualified_name(element)

    def _qualified_attributes(self, element):
        attributes = {}
        for index, (name, value) in enumerate(element.attrib.items(), 1):
            attributes[self._qualified_attribute_name(element, name, index)] = value
        return attributes

    def _qualified_attribute_name(self, element, name, index):
        if not name.startswith("{") or "}" not in name:
            return name
        uri, _, local = name[1:].partition("}")
        if uri == _XML_NAMESPACE:
            return "xml:" + local
        matches = 0
        prefix = None
        for candidate, candidate_uri in element.nsmap.items():
            if candidate and candidate_uri == uri:
                matches += 1
                prefix = candidate
        if matches == 1:
            return prefix + ":" + local
        if matches == 0:
            return local
        written = element.xpath("name(@*[%d])" % index)
        return written if isinstance(written, str) and written else local



_LONE_ENDS = frozenset(("sc", "ec"))


def _unpair_lone_ends(tag_map):
    """XLIFF 2 writes a code that spans segments, or is isolated, as an `sc` or an `ec` whose
    partner is not in the same content: such an end stands alone here and keeps no pair id."""
    pairs = {}
    for code in tag_map.values():
        if code.pair_id is not None:
            pairs.setdefault(code.pair_id, []).append(code)
    for codes in pairs.values():
        if len({code.type for code in codes}) == 1 and all(
            code.original_name.rpartition(":")[2] in _LONE_ENDS for code in codes
        ):
            for code in codes:
                code.pair_id = None
