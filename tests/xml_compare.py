"""Two XML files compared node by node with lxml, for writers that may change only some
elements' content."""

from lxml import etree


def parse(path):
    parser = etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False)
    return etree.parse(str(path), parser)


def local(element):
    return etree.QName(element).localname if isinstance(element.tag, str) else None


def assert_only_changed(original, output, changed):
    """Both trees hold the same nodes, names, attributes, namespaces, comments and texts, except
    the content of the elements `changed` picks (whose own tag, attributes and tail still agree);
    the nodes around the root agree too."""
    before, after = parse(original), parse(output)
    assert before.docinfo.doctype == after.docinfo.doctype

    def siblings(root, preceding):
        return [(type(n).__name__, n.text) for n in root.itersiblings(preceding=preceding)]

    for preceding in (True, False):
        assert siblings(before.getroot(), preceding) == siblings(after.getroot(), preceding)

    def walk(a, b):
        assert type(a) is type(b) and a.tag == b.tag, (a, b)
        assert dict(a.attrib) == dict(b.attrib), a.tag
        assert (a.tail or "") == (b.tail or ""), a.tag
        if isinstance(a.tag, str):
            assert a.nsmap == b.nsmap, a.tag
            if changed(a):
                return
        assert (a.text or "") == (b.text or ""), a.tag
        assert len(a) == len(b), a.tag
        for x, y in zip(a, b):
            walk(x, y)

    walk(before.getroot(), after.getroot())
