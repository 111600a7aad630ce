"""The plural groups and generated unit ids of one reading: the PluralGroups object that the
native unit builder and the lxml element road both ask, so that a unit read by either continues
where the other stopped."""

import pytest

from varnu._interchange_native import PluralGroups, materialize_interchange
from varnu.parsers.tmx.extraction import TmxExtractor


def test_the_protocol_in_one_sequence():
    groups = PluralGroups()
    steps = [
        # (root, index, msgid, variant) -> (msgid, may complete, open root, opened)
        (("a", "0", "apple", ""), ("apple", False, "a", True)),
        (("a", "1", "", "apples"), ("apple", True, "a", False)),
        (("a", "2", "", "more"), ("apple", False, "a", False)),
        (("b", "4", "bee", "bees"), ("bee", False, "b", True)),
        # Groups stay open together while their forms interleave.
        (("a", "3", "", "late"), ("apple", False, "a", False)),
        # A first form of an open group begins it again and ends the others.
        (("a", "0", "ape", ""), ("ape", False, "a", True)),
        (("b", "5", "", "x"), ("bee", False, None, False)),
    ]
    for arguments, (msgid, completes, open_root, opened) in steps:
        assert groups.form(*arguments) == (msgid, completes), arguments
        if completes:
            groups.complete_root(arguments[3])
            assert groups.take_completion() == arguments[3]
        assert groups.take_completion() is None
        assert (groups.open_root, groups.opened) == (open_root, opened), arguments
    groups.end()
    assert (groups.open_root, groups.opened) == (None, False)
    assert [groups.next_generated_id() for _ in range(3)] == ["auto_0", "auto_1", "auto_2"]


def tmx(tmp_path, body):
    path = tmp_path / "plural.tmx"
    path.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en"/>'
        f"<body>{body}</body></tmx>",
        encoding="utf-8",
    )
    return str(path)


def unit(props, needs_element_road):
    # A status outside ASCII needs Unicode's case rules: the element road reads the unit.
    note = '<prop type="x-status">r\u00e9vis\u00e9</prop>' if needs_element_road else "<note>n</note>"
    props = "".join(f'<prop type="{kind}">{value}</prop>' for kind, value in props)
    return f'<tu>{props}{note}<tuv xml:lang="en"><seg>s</seg></tuv><tuv xml:lang="de"><seg>t</seg></tuv></tu>'


FORMS = [
    [("x-po-entry-index", "e"), ("x-po-plural-index", "0"), ("x-po-msgid", "apple")],
    [("x-po-entry-index", "e"), ("x-po-plural-index", "1"), ("x-po-msgid-plural", "apples")],
    [],
]


def stream_road(path):
    return dict(TmxExtractor(path)._extract())


def whole_road(path):
    return materialize_interchange(path, "tmx", None, None, None, "full").data


@pytest.mark.parametrize("read", [stream_road, whole_road], ids=["stream", "whole document"])
@pytest.mark.parametrize("element_road", [None, 0, 1, 2], ids=["none", "first form", "second form", "after"])
def test_a_group_and_the_generated_ids_cross_between_the_roads(tmp_path, read, element_road):
    path = tmx(tmp_path, "".join(unit(props, i == element_road) for i, props in enumerate(FORMS)))
    units = read(path)
    assert list(units) == ["auto_0", "auto_1", "auto_2"]
    root, form, after = units.values()
    # The second form completes the first, whichever road read either.
    assert (root.plural.variant, root.extensions["po_msgid_plural"]) == ("apples", "apples")
    assert form.extensions["po_msgid"] == "apple"
    assert after.plural is None
