"""The reader projection step."""

import copy

import pytest

import varnu.parsers.projection as projection
from varnu.data.structure import CodePart, Data, Tags, TargetData, TargetTags, TextPart
from varnu.data.tag_types import TieData, TieType
from varnu.parsers.projection import project_data, project_items
from varnu.types.content import TagIntegrityError, TagSyntax, UnsupportedTagPolicy

HTML = TagSyntax.HTML
OPTIONS = dict(tag_syntax=HTML, native_syntax=HTML, unsupported_tags=UnsupportedTagPolicy.ERROR)
OFF = dict(runtime_placeholders=False, inline_placeholders=False)


class Source:
    """An item source that records what was asked of it."""

    def __init__(self, items, fail_at=None):
        self.items = list(items)
        self.fail_at = fail_at
        self.closed = 0
        self.sent = []
        self.thrown = []
        self.position = 0

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)

    def send(self, value):
        self.sent.append(value)
        if self.position == self.fail_at:
            raise RuntimeError("source failed")
        if self.position >= len(self.items):
            raise StopIteration
        self.position += 1
        return self.items[self.position - 1]

    def throw(self, error):
        self.thrown.append(error)
        return "after-throw"

    def close(self):
        self.closed += 1


def tagged(source, codes=()):
    """A unit whose source part list is the text plus the given codes (no placeholders)."""
    tag_map = {c.id: c for c in codes}
    parts = [TextPart(source)] + [CodePart(c.id) for c in codes]
    return Data(source, tags=Tags(source_tag_map=tag_map, source_parts=parts))


def test_argument_types_are_checked_at_the_call():
    with pytest.raises(TypeError, match="^bool object expected"):
        project_items([], include_tags=1, **OPTIONS)
    with pytest.raises(TypeError, match="^varnu.types.content.TagSyntax object expected; got str"):
        project_items([], include_tags=True, tag_syntax="html", native_syntax=HTML,
                       unsupported_tags=UnsupportedTagPolicy.ERROR)
    with pytest.raises(TypeError, match="^varnu.types.content.UnsupportedTagPolicy object expected"):
        project_items([], include_tags=True, tag_syntax=HTML, native_syntax=HTML, unsupported_tags="drop")
    with pytest.raises(TypeError, match="^bool object expected"):
        project_items([], include_tags=True, inline_placeholders=None, **OPTIONS)


def test_pass_through_delegates_everything():
    odd = object()
    source = Source([("a", Data("x")), odd, 3])
    items = project_items(source, include_tags=False, **OPTIONS, **OFF)
    assert next(items) is source.items[0]
    assert items.send("hello") is odd  # sent values reach the source
    assert source.sent[-1] == "hello"
    assert items.throw(KeyError("k")) == "after-throw"
    assert isinstance(source.thrown[0], KeyError)
    items.close()
    assert source.closed == 2  # forwarded, then the final step


def test_pass_through_hands_out_the_same_objects_and_closes_at_the_end():
    source = Source([("a", Data("1 < 2 %s")), ("b", Data("y"))])
    out = list(project_items(source, include_tags=False, **OPTIONS, **OFF))
    assert out[0] is source.items[0] and out[1] is source.items[1]
    assert out[0][1].tags is None
    assert source.closed == 1


def test_pass_through_of_a_generator_is_lazy_and_closes_it():
    log = []
    first, second = ("a", Data("x %s")), ("b", Data("y"))

    def units():
        log.append("started")
        try:
            got = yield first
            log.append(got)
            yield second
        finally:
            log.append("closed")

    items = project_items(units(), include_tags=False, **OPTIONS, **OFF)
    assert log == []
    assert next(items) is first
    assert items.send("sent") is second
    items.close()
    assert log == ["started", "sent", "closed"]
    assert list(items) == []


def test_created_projection_closed_before_use_touches_nothing():
    source = Source([("a", Data("x"))])
    items = project_items(source, include_tags=True, **OPTIONS)
    items.close()
    assert source.sent == [] and source.closed == 0
    assert list(items) == []


def test_items_not_iterable_fails_at_first_request():
    items = project_items(5, include_tags=True, **OPTIONS)
    with pytest.raises(TypeError):
        next(items)


def test_placeholders_without_tags_are_not_rendered():
    source = Source([("a", Data("1 < 2 %s"))])
    ((unit_id, unit),) = list(project_items(source, include_tags=False, **OPTIONS))
    assert unit_id == "a" and unit.source == "1 < 2 %s"
    assert [p.ref for p in unit.tags.source_parts if isinstance(p, CodePart)] == ["ph1"]


def test_unit_without_any_tags_is_not_escaped():
    unit = Data("1 < 2", targets={"de": TargetData("1 < 2")})
    ((_, out),) = list(project_items([("a", unit)], include_tags=True, **OPTIONS))
    assert out is unit and out.source == "1 < 2"


@pytest.mark.parametrize(
    "syntax, expected",
    [
        (TagSyntax.HTML, "a &lt; b"),
        (TagSyntax.TMX_14, "a &lt; b"),
        (TagSyntax.XLIFF_12, "a &lt; b"),
        (TagSyntax.XLIFF_21, "a &lt; b"),
        (TagSyntax.IDML, "a < b"),
        (TagSyntax.DOCX, "a < b"),
        (TagSyntax.PPTX, "a < b"),
    ],
)
def test_empty_part_list_renders_escaped_text(syntax, expected):
    unit = Data("a < b", tags=Tags())
    ((_, out),) = list(project_items([("a", unit)], include_tags=True, tag_syntax=syntax,
                                     native_syntax=syntax, unsupported_tags=UnsupportedTagPolicy.ERROR))
    assert out.source == expected
    assert out.tags.source_tag_map == {}


def test_only_the_target_with_tags_is_rewritten():
    unit = Data("a < b", target="c < d", targets={
        "de": TargetData("e < f", tags=TargetTags(parts=[TextPart("e < f")])),
        "fr": TargetData("g < h"),
        "it": TargetData(None, tags=TargetTags()),
    })
    ((_, out),) = list(project_items([("a", unit)], include_tags=True, **OPTIONS, **OFF))
    assert (out.source, out.target) == ("a < b", "c < d")
    assert out.targets["de"].text == "e &lt; f"
    assert out.targets["fr"].text == "g < h" and out.targets["it"].text is None


def test_unit_level_target_none_stays_none():
    ((_, out),) = list(project_items([("a", tagged("a & b"))], include_tags=True, **OPTIONS))
    assert out.source == "a &amp; b" and out.target is None


def test_native_syntax_writes_codes_back_verbatim():
    code = TieData("x1", TieType.CUSTOM_STANDALONE, original_text='<x id="1"/>')
    unit = tagged("a < b", [code])
    ((_, out),) = list(project_items([("a", unit)], include_tags=True, tag_syntax=TagSyntax.NATIVE,
                                     native_syntax=TagSyntax.TMX_14,
                                     unsupported_tags=UnsupportedTagPolicy.ERROR))
    assert out.source == 'a &lt; b<x id="1"/>'


def test_placeholders_render_in_the_native_syntax():
    ((_, out),) = list(project_items([("a", Data("Hi %s <"))], include_tags=True, **OPTIONS))
    assert out.source == "Hi %s &lt;"


def test_unsupported_code_ends_the_iteration_and_closes():
    bad = TieData("c1", TieType.CUSTOM_STANDALONE)  # no markup of its own: html cannot express it
    source = Source([("a", Data("ok")), ("b", tagged("x", [bad])), ("c", Data("never"))])
    items = project_items(source, include_tags=True, tag_syntax=TagSyntax.DOCX, native_syntax=HTML,
                          unsupported_tags=UnsupportedTagPolicy.ERROR)
    assert next(items)[0] == "a"
    with pytest.raises(TagIntegrityError):
        next(items)
    assert source.closed == 1
    assert list(items) == []


def test_error_in_third_unit():
    source = Source([("a", Data("1")), ("b", Data("2")), ("c", "not a unit"), ("d", Data("4"))])
    items = project_items(source, include_tags=False, **OPTIONS)
    assert [next(items)[0], next(items)[0]] == ["a", "b"]
    with pytest.raises(TypeError, match=r"^tuple\[str, varnu.data.structure.Data\] object expected"):
        next(items)
    assert source.closed == 1


def test_source_failure_and_close_failure():
    source = Source([("a", Data("1"))], fail_at=1)
    items = project_items(source, include_tags=False, **OPTIONS)
    next(items)
    with pytest.raises(RuntimeError, match="source failed"):
        next(items)
    assert source.closed == 1

    class BadClose(Source):
        def close(self):
            raise OSError("close failed")

    items = project_items(BadClose([("a", "bad item")]), include_tags=False, **OPTIONS)
    with pytest.raises(OSError, match="close failed"):
        next(items)


def test_lists_and_generators_as_sources():
    assert [i for i, _ in project_items([("a", Data("x"))], include_tags=False, **OPTIONS)] == ["a"]
    assert [i for i, _ in project_items({"a": Data("x")}.items(), include_tags=False, **OPTIONS)] == ["a"]
    state = []

    def generator():
        try:
            yield ("a", Data("x"))
            yield ("b", Data("y"))
        finally:
            state.append("closed")

    items = project_items(generator(), include_tags=False, **OPTIONS)
    next(items)
    items.close()
    assert state == ["closed"]


@pytest.mark.parametrize(
    "flags, passed",
    [(None, None), ("", None), ("c-format, no-wrap", ("c-format, no-wrap",))],
)
def test_flags_reach_placeholder_projection_whole(monkeypatch, flags, passed):
    calls = []

    def fake(data, **options):
        calls.append(options)
        return data

    monkeypatch.setattr(projection, "project_placeholder_data", fake)
    extensions = {} if flags is None else {"flags": flags}
    list(project_items([("a", Data("x", extensions=extensions))], include_tags=False, **OPTIONS))
    assert calls[0]["gettext_flags"] == passed
    assert calls[0]["syntaxes"] is None


def test_flags_of_another_type():
    with pytest.raises(TypeError, match="^str or None object expected; got list"):
        list(project_items([("a", Data("x", extensions={"flags": ["c-format"]}))],
                           include_tags=False, **OPTIONS))


def test_no_placeholder_call_when_both_switches_are_off(monkeypatch):
    monkeypatch.setattr(projection, "project_placeholder_data", lambda *a, **k: pytest.fail("called"))
    unit = Data("a < %s", tags=Tags())
    ((_, out),) = list(project_items([("a", unit)], include_tags=True, **OPTIONS, **OFF))
    assert out is unit and out.source == "a &lt; %s"


def test_project_data_copies_only_what_it_got_back(monkeypatch):
    unit = Data("a < b")
    before = copy.deepcopy(unit)
    out = project_data(unit, **OPTIONS, **OFF)
    assert out == before and out is not unit and unit == before
    projected = project_data(Data("x %s <"), **OPTIONS)
    assert projected.source == "x %s &lt;"

    fresh = Data("fresh")
    monkeypatch.setattr(projection, "deepcopy", lambda value: pytest.fail("copied"))
    monkeypatch.setattr(projection, "project_placeholder_data", lambda data, **k: fresh)
    assert project_data(unit, **OPTIONS) is fresh
    assert unit == before


def test_non_target_data_in_targets_with_tags_on():
    unit = Data("x", targets={"de": "not a target"})
    with pytest.raises(TypeError, match="^varnu.data.structure.TargetData object expected; got str"):
        list(project_items([("a", unit)], include_tags=True, **OPTIONS, **OFF))


@pytest.mark.parametrize("syntax", [TagSyntax.HTML, TagSyntax.TMX_14, TagSyntax.XLIFF_12])
def test_placeholder_with_markup_characters_stays_well_formed(syntax):
    unit = Data("<filename>%1</filename> & more", extensions={"flags": "kde-kuit-format"})
    ((_, out),) = list(project_items([("a", unit)], include_tags=True, tag_syntax=TagSyntax.NATIVE,
                                     native_syntax=syntax, unsupported_tags=UnsupportedTagPolicy.ERROR))
    assert out.source == "&lt;filename&gt;%1&lt;/filename&gt; &amp; more"


@pytest.mark.parametrize("first_use", [
    # A caller's own unit projection, put in place before the library's was ever named.
    "projection.project_placeholder_data = lambda data, **k: seen.append(data.source) or data\n"
    "list(projection.project_items([('a', Data('x %s'))], include_tags=False, **OPTIONS))\n"
    "assert seen == ['x %s'] and 'varnu.placeholders' in sys.modules\n"
    "del projection.project_placeholder_data\nseen.clear()\n",
    # The library's, named first.
    "assert projection.project_placeholder_data is sys.modules['varnu.placeholders'].project_data\n",
    # A projection that uses the library's, never having named it.
    "[(_, unit)] = list(projection.project_items([('a', Data('x %s'))], include_tags=False, **OPTIONS))\n"
    "assert unit.tags is not None and 'varnu.placeholders' not in sys.modules\n",
])
def test_the_placeholder_module_loads_when_first_named(first_use):
    import os
    import subprocess
    import sys

    from paths import ROOT

    code = (
        "import sys\n"
        "from varnu.data.structure import Data\n"
        "from varnu.parsers import projection\n"
        "from varnu.types.content import TagSyntax, UnsupportedTagPolicy\n"
        "OPTIONS = dict(tag_syntax=TagSyntax.HTML, native_syntax=TagSyntax.HTML,"
        " unsupported_tags=UnsupportedTagPolicy.ERROR)\n"
        "assert 'varnu.placeholders' not in sys.modules\n"
        "assert {'_placeholders', 'project_placeholder_data'} <= set(dir(projection))\n"
        "seen = []\n"
        f"{first_use}"
        "import varnu.placeholders as placeholders\n"
        "assert projection._placeholders is placeholders\n"
        "assert projection.project_placeholder_data is placeholders.project_data\n"
        "[(_, unit)] = list(projection.project_items([('a', Data('y %d'))], include_tags=False, **OPTIONS))\n"
        "assert unit.tags is not None and not seen\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=dict(os.environ, PYTHONPATH=str(ROOT / "python")))
