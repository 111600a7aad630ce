"""Streamed readers project their batches a list at a time: the items, the errors and where they
come, and the closing of the source are those of the projection of the same items one by one."""

import pytest

from varnu import _interchange_native
from varnu.data.structure import CodePart, Data, Tags, TextPart
from varnu.data.tag_types import TieData, TieType
from varnu.parsers.interchange import checked_item
from varnu.parsers.projection import project_checked, project_checked_batches
from varnu.types.content import TagIntegrityError, TagSyntax, UnsupportedTagPolicy

HTML = TagSyntax.HTML


def tagged(source, codes=()):
    tag_map = {c.id: c for c in codes}
    parts = [TextPart(source)] + [CodePart(c.id) for c in codes]
    return Data(source, tags=Tags(source_tag_map=tag_map, source_parts=parts))


UNSUPPORTED = TieData("c1", TieType.CUSTOM_STANDALONE)  # DOCX markup cannot express it


def units(count):
    """Units of which one in three holds a placeholder, one in five markup, in source and target."""
    made = []
    for n in range(count):
        text = "Open %%s file %d" % n if n % 3 == 0 else "Item <b>%d</b> {name}" % n if n % 5 == 0 else "Plain %d" % n
        made.append(("u%d" % n, Data(text, "Ziel " + text)))
    return made


def batched(items, sizes):
    batches, at = [], 0
    for size in sizes:
        batches.append(items[at:at + size])
        at += size
    return batches


class Batches:
    """A source of lists that records its closing, and may fail after some lists."""

    def __init__(self, batches, fail_after=None):
        self.batches = list(batches)
        self.fail_after = fail_after
        self.closed = 0

    def __iter__(self):
        for number, batch in enumerate(self.batches):
            if number == self.fail_after:
                raise RuntimeError("source failed")
            yield batch

    def generator(self):
        try:
            yield from self
        finally:
            self.closed += 1


def drain(items):
    """(items handed out, the error that ended them or None)."""
    out = []
    try:
        for item in items:
            out.append(item)
    except Exception as error:  # noqa: BLE001 - the error is what is compared
        return out, error
    return out, None


def both(items, sizes, include_tags, tag_syntax=HTML, **switches):
    options = (include_tags, tag_syntax, HTML, UnsupportedTagPolicy.ERROR)
    one_by_one = drain(project_checked(iter(items), *options, **switches))
    source = Batches(batched(items, sizes))
    by_batch = drain(project_checked_batches(source.generator(), *options, **switches))
    return one_by_one, by_batch, source


SIZES = {"one list": [300], "short lists": [1, 2, 0, 127, 128, 42], "list per unit": [1] * 300}
SWITCHES = {
    "defaults": {},
    "runtime only": {"inline_placeholders": False},
    "inline only": {"runtime_placeholders": False},
    "off": {"runtime_placeholders": False, "inline_placeholders": False},
}


@pytest.mark.parametrize("sizes", sorted(SIZES))
@pytest.mark.parametrize("switches", sorted(SWITCHES))
@pytest.mark.parametrize("include_tags", [False, True])
def test_lists_give_the_items_one_by_one_projection_gives(sizes, switches, include_tags):
    (expected, error), (got, got_error), source = both(units(300), SIZES[sizes], include_tags, **SWITCHES[switches])
    assert error is None and got_error is None
    assert got == expected and len(got) == 300
    assert source.closed == 1


@pytest.mark.parametrize("failing", [
    pytest.param(("u7", Data("%s" * 65537)), id="a unit the projection refuses"),
    pytest.param(("u7", tagged("x", [UNSUPPORTED])), id="markup the tag syntax cannot write"),
    pytest.param(("u7", "not a unit"), id="not a pair of text and unit"),
])
@pytest.mark.parametrize("include_tags", [False, True])
def test_an_error_comes_after_the_items_before_it(failing, include_tags):
    items = units(20)
    items[7] = failing
    (expected, error), (got, got_error), source = both(items, [5, 10, 5], include_tags)
    if error is None:
        # Markup is no error where tags are not written.
        assert not include_tags and got_error is None and got == expected
        return
    assert type(got_error) is type(error) and str(got_error) == str(error)
    assert got == expected and [key for key, _ in got] == ["u%d" % n for n in range(7)]
    assert source.closed == 1
    assert isinstance(error, (ValueError, TypeError, TagIntegrityError))


def test_a_failing_source_ends_the_items_after_its_lists_and_is_closed():
    items = units(10)
    source = Batches(batched(items, [4, 4, 2]), fail_after=2)
    got, error = drain(project_checked_batches(source.generator(), False, HTML, HTML, UnsupportedTagPolicy.ERROR))
    assert str(error) == "source failed" and [key for key, _ in got] == ["u%d" % n for n in range(8)]
    assert source.closed == 1


def test_closing_the_items_closes_the_source_at_once():
    source = Batches(batched(units(10), [4, 6]))
    items = project_checked_batches(source.generator(), False, HTML, HTML, UnsupportedTagPolicy.ERROR)
    assert next(items)[0] == "u0"
    items.close()
    assert source.closed == 1 and list(items) == []


def test_flat_items_refuse_a_batch_that_is_no_list():
    items = _interchange_native.flat_items(iter([[("a", Data("x"))], (("b", Data("y")),)]))
    assert next(items)[0] == "a"
    with pytest.raises(TypeError, match="^list expected; got tuple"):
        next(items)
    assert list(items) == []


@pytest.mark.parametrize("item", [
    ("a", "not a unit"), ["a", Data("x")], ("a", Data("x"), 3), (1, Data("x")), "a",
])
def test_the_native_check_of_streamed_pairs_refuses_as_the_host_does(item):
    with pytest.raises(TypeError) as expected:
        checked_item(item)
    with pytest.raises(TypeError) as got:
        _interchange_native.checked_item(item)
    assert str(got.value) == str(expected.value)


def test_streamed_pairs_are_handed_out_as_new_pairs():
    class Key(str):
        pass

    unit = Data("x")
    for item in (("a", unit), (Key("k"), unit)):
        out = _interchange_native.checked_item(item)
        assert out == checked_item(item) and out is not item and type(out) is tuple and out[1] is unit
