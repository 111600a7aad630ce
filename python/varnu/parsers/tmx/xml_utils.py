"""Small helpers over lxml's element tree, shared by every XML reader and writer.

`iterparse_safe` is the one way the package opens an incremental XML parse: network access off,
entity references left in the tree unexpanded, no DTD loaded and libxml2's default size and depth
limits in force, and every block of the document passed through the native markup scan before
the parser reads it, so that a start tag with more attributes or namespaces than the scan's
limits is refused instead of parsed at a cost that grows with its square.
"""

import os

from varnu import _native
from varnu._typecheck import check_str, check_str_or_none, check_tuple, type_error

__all__ = [
    "clear_element",
    "element_children",
    "find_child",
    "is_tag",
    "iterparse_safe",
    "local_name",
    "qualified_name",
    "xml_namespace_data",
]

_XML_NAMESPACE_DATA_PREFIX = "varnu:xml-namespaces\n"

# lxml's element tree, imported when a helper first needs it: a document the native readers
# take whole never reaches an element here.
_ETREE = None


def _etree():
    global _ETREE
    if _ETREE is None:
        from lxml import etree

        _ETREE = etree
    return _ETREE


def local_name(tag):
    """The local name of a tag; the empty text for comments and processing instructions."""
    if not isinstance(tag, str):
        return ""
    if tag and tag[0] == "{":
        return tag.rsplit("}", 1)[-1]
    return tag


def _element_prefix(element):
    prefix = element.prefix
    return prefix if isinstance(prefix, str) else ""


def _text_tag(element):
    tag = element.tag
    if not isinstance(tag, str):
        raise type_error("str", tag)
    return tag


def qualified_name(element):
    """``prefix:local`` when the element's name carries a prefix, else the local name."""
    name = local_name(_text_tag(element))
    prefix = _element_prefix(element)
    return prefix + ":" + name if prefix else name


def xml_namespace_data(element):
    """The namespace declarations an inline code needs, as one text (empty when none)."""
    own = _element_prefix(element)
    namespaces = []
    for name in element.attrib:
        if isinstance(name, bytes):
            name = name.decode("utf-8")
        elif not isinstance(name, str):
            raise type_error("str or bytes", name)
        if name.startswith("{") and "}" in name:
            namespaces.append(name[1 : name.index("}")])
    if not own and not namespaces:
        # Nothing to record: the namespace map (built by walking every ancestor) is not needed.
        return ""
    nsmap = element.nsmap
    if not isinstance(nsmap, dict):
        raise type_error("dict", nsmap)
    entries = []
    for prefix, uri in nsmap.items():
        if prefix is not None and not isinstance(prefix, str):
            raise type_error("str or None", prefix)
        if not isinstance(uri, str):
            raise type_error("str", uri)
        entries.append((prefix, uri))
    needed = {own} if own else set()
    for namespace in namespaces:
        for prefix, uri in entries:
            if prefix and uri == namespace:
                needed.add(prefix)
                break
    if not needed:
        return ""
    lines = [prefix + "=" + uri for prefix, uri in entries if prefix and prefix in needed]
    return _XML_NAMESPACE_DATA_PREFIX + "\n".join(lines)


def is_tag(element, local):
    """Whether the element's tag is ``local``, bare or in any namespace."""
    check_str(local)
    tag = _text_tag(element)
    if tag == local:
        return True
    return bool(tag) and tag[0] == "{" and tag.endswith("}" + local)


class _CheckedSource:
    """A binary stream whose blocks go through the markup scan before the parser reads them;
    the refusal is the scan's value error, naming the document by ``label``.

    Once a read fills the size asked for, the next block is read at once and scanned on the
    check's thread while the parser reads this one; it is handed over when its scan is done.
    """

    __slots__ = ("_stream", "_check", "_owned", "_ahead")

    def __init__(self, stream, label, owned):
        self._stream = stream
        self._check = _native.MarkupCheck(label)
        self._owned = owned
        self._ahead = None

    @property
    def name(self):
        # lxml names the document after its source's name, as it does for a path.
        if self._stream is None:
            raise AttributeError("name")
        return self._stream.name

    def read(self, size=-1):
        if self._stream is None:
            return b""
        try:
            data, self._ahead = self._ahead, None
            if data is None:
                data = self._read_block(size)
                self._check.feed(data)
            else:
                self._check.wait()
            if data and isinstance(size, int) and 0 < size == len(data):
                self._ahead = self._read_block(size)
                self._check.submit(self._ahead)
        except BaseException:
            self.close()
            raise
        if not data:
            self.close()
        return data

    def _read_block(self, size):
        data = self._stream.read(size)
        if not isinstance(data, bytes):
            raise type_error("bytes", data)
        return data

    def close(self):
        self._ahead = None
        stream, self._stream = self._stream, None
        if self._owned and stream is not None:
            stream.close()


def iterparse_safe(source, events, tag=None, *, label=None):
    """lxml's incremental parse of ``source`` with the package's fixed safety options.

    ``label`` names the document when the markup scan refuses it ("XLIFF file '/path'"); by
    default a path names itself.
    """
    check_tuple(events)
    if tag is not None and not isinstance(tag, (str, tuple)):
        raise type_error("str, tuple or None", tag)
    check_str_or_none(label)
    if hasattr(source, "read"):
        source = _CheckedSource(source, label or "XML document", False)
    elif isinstance(source, (str, bytes, os.PathLike)):
        # Opened here as lxml opens a path, so a missing file fails at the call as before.
        source = _CheckedSource(open(source, "rb"), label or "XML file '%s'" % os.fsdecode(source), True)
    return _etree().iterparse(
        source,
        events=events,
        tag=tag,
        no_network=True,
        resolve_entities=False,
        load_dtd=False,
        dtd_validation=False,
        attribute_defaults=False,
        huge_tree=False,
        recover=False,
        remove_comments=False,
        remove_pis=False,
        strip_cdata=True,
    )


def element_children(element, name=None):
    """The element's child nodes in order; with ``name``, the child elements of that local name."""
    check_str_or_none(name)
    return _children(element, name)


def _children(element, name):
    for child in element:
        if name is None or local_name(child.tag) == name:
            yield child


def is_comment_or_pi(node):
    """Whether the node is a comment or a processing instruction: markup beside an element's
    content, never part of it."""
    tag = node.tag
    etree = _ETREE if _ETREE is not None else _etree()
    return tag is etree.Comment or tag is etree.PI


def has_inline_nodes(element):
    """Whether the element holds a child node other than comments and processing instructions."""
    return not all(is_comment_or_pi(child) for child in element)


def text_content(element):
    """All character data inside the element, in document order, comments and processing
    instructions left out; None when there is none."""
    if len(element) == 0:
        return element.text or None
    return "".join(element.itertext()) or None


def find_child(element, name):
    """The first child element whose local name is ``name``, or None."""
    check_str(name)
    for child in element:
        if local_name(child.tag) == name:
            return child
    return None


def clear_element(element):
    """Empty a handled element and drop the siblings before it, to keep an incremental parse small."""
    element.clear(keep_tail=False)
    parent = element.getparent()
    if parent is None:
        return
    while element.getprevious() is not None:
        del parent[0]
