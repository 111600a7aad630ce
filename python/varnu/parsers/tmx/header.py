"""The TMX `header` element as a `HeaderData` record."""

from varnu import _interchange_native
from varnu.parsers.tmx.models import HeaderData
from varnu.parsers.tmx.xml_utils import element_children, local_name

__all__ = ["TmxHeaderParser"]


def _attribute(element, name):
    value = element.get(name)
    return value if value else ""


class TmxHeaderParser:
    """Stateless: one instance converts any number of headers."""

    __slots__ = ()

    def parse(self, element):
        tool = _attribute(element, "creationtool") or "unknown_origin"
        version = _attribute(element, "creationtoolversion")
        extensions = {"input_format": "tmx"}
        for name, key in _interchange_native.TMX_HEADER_ATTRIBUTES:
            # The tool as filed: "unknown_origin" for a header that names none.
            self._add_if_present(extensions, key, tool if name == "creationtool" else element.get(name))
        srclang = _attribute(element, "srclang")
        if srclang == "*all*":
            srclang = ""
        for child in element_children(element):
            name = local_name(child.tag)
            if not name:  # comments and processing instructions
                continue
            if name == "prop":
                key = "property." + self._normalize_key(child.get("type") or "unknown")
                extensions[key] = child.text or ""
            elif child.text:
                extensions["property." + self._normalize_key(name)] = child.text
        return HeaderData(
            origin=(tool + " " + version).strip(),
            timestamp=_attribute(element, "creationdate"),
            srclang=srclang,
            tgtlang=_attribute(element, "tgtlang"),
            extensions=extensions,
        )

    def _add_if_present(self, extensions, key, value):
        if value:
            extensions[key] = value

    def _normalize_key(self, value):
        return value.lower().replace(" ", "_").replace("-", "_")
