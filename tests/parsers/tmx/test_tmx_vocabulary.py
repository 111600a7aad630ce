"""The TMX vocabulary the Python element road, the native readers and the writer share."""

import pytest

from varnu import _interchange_native

# What the Python side spelled out for itself before it took the native tables.
_UNIT_PROPS = (
    ("x-project", "project"),
    ("x-system", "system"),
    ("x-domain", "domain"),
    ("x-context", "context_key"),
    ("x-key", "context_key"),
    ("note", "comment"),
    ("x-note", "comment"),
    ("comment", "comment"),
    ("x-comment", "comment"),
)
_NEIGHBOUR_PROPS = (
    ("x-previous-id", 0, 0),
    ("x-previous-source", 0, 1),
    ("x-previous-source-text", 0, 1),
    ("x-previous-target", 0, 2),
    ("x-previous-target-text", 0, 2),
    ("x-next-id", 1, 0),
    ("x-next-source", 1, 1),
    ("x-next-source-text", 1, 1),
    ("x-next-target", 1, 2),
    ("x-next-target-text", 1, 2),
)
# In the order the readers file them.
_HEADER_ATTRIBUTES = (
    ("adminlang", "admin_locale"),
    ("datatype", "data_type"),
    ("segtype", "segmentation"),
    ("o-tmf", "translation_memory_format"),
    ("creationtool", "tool_name"),
    ("creationtoolversion", "tool_version"),
)


@pytest.mark.parametrize(
    "name, expected",
    [
        ("TMX_UNIT_PROPS", _UNIT_PROPS),
        ("TMX_NEIGHBOUR_PROPS", _NEIGHBOUR_PROPS),
        ("TMX_HEADER_ATTRIBUTES", _HEADER_ATTRIBUTES),
    ],
)
def test_exported_vocabulary(name, expected):
    assert getattr(_interchange_native, name) == expected


# The element road's header parser files each attribute under its key, in the readers' order.
def test_element_road_header_files_every_attribute():
    from lxml import etree

    from varnu.parsers.tmx.header import TmxHeaderParser

    element = etree.fromstring(
        '<header creationtool="T" creationtoolversion="2" segtype="block" o-tmf="m" adminlang="fr"'
        ' datatype="plaintext" srclang="en"/>'
    )
    header = TmxHeaderParser().parse(element)
    assert list(header.extensions.items()) == [
        ("input_format", "tmx"),
        ("admin_locale", "fr"),
        ("data_type", "plaintext"),
        ("segmentation", "block"),
        ("translation_memory_format", "m"),
        ("tool_name", "T"),
        ("tool_version", "2"),
    ]
    assert TmxHeaderParser().parse(etree.fromstring("<header/>")).extensions == {
        "input_format": "tmx",
        "tool_name": "unknown_origin",
    }
