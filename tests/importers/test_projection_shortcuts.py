"""The whole-document imports skip the reader projection for units a native look proves untouched,
and the PO reader projects the placeholders of its units before building them. Each road must
give exactly what the full projection gives over the raw units, and fail where it fails."""

import itertools

import pytest

import varnu.importers as im
import varnu.parsers.projection as projection
from varnu._interchange_native import PoReader, materialize_po
from varnu.data.structure import Data, Tags, TargetData, TargetTags, TextPart, CodePart
from varnu.data.tag_types import TieData, TieType
from varnu.parsers.interchange import try_native_materialize
from varnu.parsers.projection import project_item_list, project_items, project_unit_map
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

PO = r'''msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"
"Language: de\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"

msgid "Plain"
msgstr "Schlicht"

msgid "%s files"
msgstr "Dateien"

msgid "Open"
msgstr "{0} öffnen"

#, c-format
msgid "{0} and %d"
msgstr "{0} und %d"

#, python-brace-format
msgid "{0} and %d"
msgctxt "brace"
msgstr "{0} und %d"

msgid "%d item"
msgid_plural "%d items"
msgstr[0] "%d Ding"
msgstr[1] "Dinge"

msgid "Größe %1$s von ${x}"
msgstr ""

msgctxt "fuzzy"
#, fuzzy, c-format
msgid "Left %s"
msgstr "Links %s"
'''

TMX = '''<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header srclang="en" creationtool="t" o-tmf="x" adminlang="en"
datatype="plaintext" segtype="sentence" creationtoolversion="1"/><body>
<tu tuid="plain"><tuv xml:lang="en"><seg>Plain</seg></tuv><tuv xml:lang="de"><seg>Schlicht</seg></tuv></tu>
<tu tuid="runs"><tuv xml:lang="en"><seg>Click <bpt i="1">&lt;b&gt;</bpt>%s<ept i="1">&lt;/b&gt;</ept> now</seg></tuv>
<tuv xml:lang="de"><seg>Jetzt <bpt i="1">&lt;b&gt;</bpt>Plain<ept i="1">&lt;/b&gt;</ept></seg></tuv></tu>
<tu tuid="code"><tuv xml:lang="en"><seg>Keep <ph x="1">%s</ph> here</seg></tuv></tu>
<tu tuid="tagged"><tuv xml:lang="en"><seg>Tag <bpt i="1">&lt;i&gt;</bpt>only<ept i="1">&lt;/i&gt;</ept></seg></tuv></tu>
<tu tuid="target"><tuv xml:lang="en"><seg>Name</seg></tuv><tuv xml:lang="fr"><seg>Nom {0}</seg></tuv></tu>
<tu tuid="twice"><tuv xml:lang="en"><seg>Twice %s</seg></tuv></tu>
<tu tuid="plain"><tuv xml:lang="en"><seg>Plain %d</seg></tuv></tu>
<tu tuid="twice"><tuv xml:lang="en"><seg>Twice</seg></tuv></tu>
<tu tuid="locales"><tuv xml:lang="en"><seg>Files</seg></tuv><tuv xml:lang="fr"><seg>Fichiers</seg></tuv>
<tuv xml:lang="de"><seg>%d Dateien</seg></tuv></tu>
<tu tuid="noted"><note>n</note><tuv xml:lang="en"><seg>Noted %s</seg></tuv><tuv xml:lang="fr"><seg>Note</seg></tuv></tu>
<tu tuid="noted-plain"><note>n</note><tuv xml:lang="en"><seg>Noted</seg></tuv></tu>
<tu tuid="flagged"><prop type="x-po-flags">python-brace-format</prop><tuv xml:lang="en"><seg>{0} and %d</seg></tuv></tu>
<tu tuid="flagged-plain"><prop type="x-po-flags">c-format</prop><tuv xml:lang="en"><seg>Plain {0}</seg></tuv></tu>
<tu tuid="coded-plain"><tuv xml:lang="en"><seg>A <ph x="1">&lt;br/&gt;</ph> B</seg></tuv><tuv xml:lang="fr"><seg>A B %s</seg></tuv></tu>
<tu tuid="noted"><tuv xml:lang="en"><seg>Noted again</seg></tuv></tu>
<tu tuid="locale-twice"><tuv xml:lang="en"><seg>Two</seg></tuv><tuv xml:lang="fr"><seg>Deux</seg></tuv>
<tuv xml:lang="de"><seg>Zwei %s</seg></tuv><tuv xml:lang="de"><seg>Zwei</seg></tuv></tu>
<tu tuid="noted-twice"><note>n</note><tuv xml:lang="en"><seg>Two</seg></tuv><tuv xml:lang="fr"><seg>Deux</seg></tuv>
<tuv xml:lang="de"><seg>Zwei %s</seg></tuv><tuv xml:lang="de"><seg>Zwei</seg></tuv></tu>
<tu tuid="locale-later"><tuv xml:lang="en"><seg>Three</seg></tuv><tuv xml:lang="de"><seg>Drei</seg></tuv>
<tuv xml:lang="fr"><seg>Trois</seg></tuv><tuv xml:lang="de"><seg>Drei %d</seg></tuv></tu>
<tu tuid="noted-later"><note>n</note><tuv xml:lang="en"><seg>Three</seg></tuv><tuv xml:lang="de"><seg>Drei</seg></tuv>
<tuv xml:lang="de"><seg>Drei {0}</seg></tuv><tuv xml:lang="fr"><seg>Trois %s</seg></tuv></tu>
<tu tuid="everywhere"><tuv xml:lang="en"><seg>%s of %d</seg></tuv><tuv xml:lang="de"><seg>%s von %d</seg></tuv>
<tuv xml:lang="fr"><seg></seg></tuv><tuv xml:lang="it"><seg>{0} di %d</seg></tuv></tu>
<tu tuid="again"><tuv xml:lang="en"><seg>Again</seg></tuv><tuv xml:lang="de"><seg>Nochmal %s</seg></tuv></tu>
<tu tuid="again"><tuv xml:lang="en"><seg>Again %s</seg></tuv></tu>
<tu tuid="noted-again"><note>n</note><tuv xml:lang="en"><seg>Again</seg></tuv><tuv xml:lang="de"><seg>Nochmal %s</seg></tuv></tu>
<tu tuid="noted-again"><tuv xml:lang="en"><seg>Again later</seg></tuv></tu>
<tu tuid="many-locales"><tuv xml:lang="en"><seg>Many %s</seg></tuv><tuv xml:lang="de"><seg>Viele %s</seg></tuv>
<tuv xml:lang="fr"><seg>Beaucoup %d</seg></tuv><tuv xml:lang="it"><seg>Molti</seg></tuv><tuv xml:lang="es"><seg>Muchos {0}</seg></tuv>
<tuv xml:lang="pt"><seg>Muitos</seg></tuv><tuv xml:lang="nl"><seg>Veel %s</seg></tuv><tuv xml:lang="sv"><seg>Många</seg></tuv>
<tuv xml:lang="da"><seg>Mange %d</seg></tuv><tuv xml:lang="fi"><seg>Monta</seg></tuv><tuv xml:lang="pl"><seg>Wiele %s</seg></tuv>
<tuv xml:lang="de"><seg>Viele</seg></tuv></tu>
<tu tuid="e[0]"><prop type="x-po-msgid">%d apple</prop><prop type="x-po-plural-index">0</prop>
<tuv xml:lang="en"><seg>%d apple</seg></tuv><tuv xml:lang="de"><seg>%d Apfel</seg></tuv></tu>
<tu tuid="e[1]"><prop type="x-po-plural-index">1</prop><prop type="x-po-msgid-plural">%d apples</prop>
<tuv xml:lang="en"><seg>%d apples</seg></tuv><tuv xml:lang="de"><seg>%d Äpfel</seg></tuv></tu>
<tu tuid="after-group"><tuv xml:lang="en"><seg>After %s</seg></tuv></tu>
</body></tmx>
'''

XLIFF = '''<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
<file source-language="en" target-language="de" datatype="plaintext" original="a"><body>
<trans-unit id="plain"><source>Plain</source><target>Schlicht</target></trans-unit>
<trans-unit id="source"><source>%d files</source><target>Dateien</target></trans-unit>
<trans-unit id="inline"><source>Save <g id="1">%s</g> now</source><target>Jetzt <g id="1">sichern</g></target></trans-unit>
</body></file></xliff>
'''

POLICY = UnsupportedTagPolicy.PLACEHOLDER

# The option sets compared: placeholders both ways, custom dialects, tag rendering.
OPTION_SETS = [
    dict(runtime_placeholders=runtime, inline_placeholders=inline, placeholder_syntaxes=syntaxes,
         include_tags=include_tags, tag_syntax=TagSyntax.HTML if include_tags else TagSyntax.NATIVE)
    for runtime, inline, syntaxes, include_tags in itertools.product(
        (True, False), (True, False), (None, ("c-printf",), ("python-brace", "c-printf")), (False, True))
    if syntaxes is None or runtime or inline
]


def ids(options):
    return "-".join(f"{key[:7]}={value}" for key, value in options.items() if key != "tag_syntax")


def full(options, native_syntax):
    return dict(options, native_syntax=native_syntax, unsupported_tags=POLICY)


def reference(units, options, native_syntax):
    """The full projection of every raw unit, one by one, as the reader projection makes it
    without its native batches. Like it, it renders tags in place: give it units of its own."""
    projected = {}
    for unit_id, data in units.items():
        unit = projection._project_placeholders(
            data, runtime_placeholders=options["runtime_placeholders"],
            inline_placeholders=options["inline_placeholders"], placeholder_syntaxes=options["placeholder_syntaxes"])
        if options["include_tags"] and (unit.tags is not None or projection._has_target_tags(unit)):
            unit = projection._project_data_in_place(
                unit, tag_syntax=options["tag_syntax"], native_syntax=native_syntax, unsupported_tags=POLICY)
        projected[unit_id] = unit
    return projected


def raw_po(path):
    return materialize_po(path, None, None, "auto").data


@pytest.fixture
def po_path(tmp_path):
    path = tmp_path / "de.po"
    path.write_text(PO, encoding="utf-8")
    return str(path)


def test_the_fixtures_hold_units_each_road_changes(po_path, tmp_path):
    # Without units that change, the comparisons below would prove nothing.
    options = OPTION_SETS[0]
    raw = raw_po(po_path)
    projected = reference(raw_po(po_path), options, TagSyntax.HTML)
    changed = sum(projected[key] != raw[key] for key in raw)
    assert 2 < changed < len(raw)
    assert any(unit.plural is not None and unit.tags is not None for unit in projected.values())


@pytest.mark.parametrize("options", OPTION_SETS, ids=ids)
@pytest.mark.parametrize("progress", [False, True])
def test_po_imports_give_what_the_full_projection_gives(po_path, options, progress, capsys):
    document = im.import_po(po_path, progress=progress, unsupported_tags=POLICY, **options)
    expected = reference(raw_po(po_path), options, TagSyntax.HTML)
    assert list(document.data) == list(expected)
    assert document.data == expected


@pytest.mark.parametrize("options", OPTION_SETS, ids=ids)
@pytest.mark.parametrize("kind, languages", [
    ("tmx", {}),
    # German is then each unit's target, beside its other locales' targets.
    ("tmx", dict(source_language="en", target_language="de")),
    ("xliff", {}),
])
def test_materialized_imports_give_what_the_full_projection_gives(tmp_path, kind, languages, options):
    path = tmp_path / f"doc.{kind}"
    path.write_text(TMX if kind == "tmx" else XLIFF, encoding="utf-8")
    read = im.import_tmx if kind == "tmx" else im.import_xliff
    document = read(str(path), progress=False, unsupported_tags=POLICY, **languages, **options)
    raw = try_native_materialize(str(path), kind, **languages).data
    syntax = TagSyntax.TMX_14 if kind == "tmx" else TagSyntax.XLIFF_12
    expected = reference(raw, options, syntax)
    if kind == "xliff":
        # The one target locale of a whole XLIFF read is folded into each unit.
        im._collapse_single_target(expected, document.target_locale)
    assert list(document.data) == list(expected)
    assert document.data == expected


@pytest.mark.parametrize("options", [o for o in OPTION_SETS if not o["include_tags"]], ids=ids)
@pytest.mark.parametrize("languages", [{}, dict(source_language="en", target_language="de")])
def test_tmx_units_with_codes_are_projected_as_read_not_left_to_the_reader_projection(tmp_path, languages, options):
    # The reader made every record of such a unit for it alone, so it projects the unit in place
    # rather than note it for the reader projection, which would copy it.
    path = tmp_path / "doc.tmx"
    path.write_text(TMX, encoding="utf-8")
    watch = projection.unsettled_watch(**full(options, TagSyntax.TMX_14))
    repeats = []
    document = try_native_materialize(str(path), "tmx", **languages, repeats=repeats, **watch)
    raw = try_native_materialize(str(path), "tmx", **languages).data
    expected = reference(raw, options, TagSyntax.TMX_14)
    coded = [unit_id for unit_id, unit in raw.items() if unit.tags is not None]
    assert coded == ["runs", "code", "tagged", "coded-plain"]
    assert not set(coded) & set(watch["unsettled"])
    for unit_id in coded:
        assert document.data[unit_id] == expected[unit_id]
    if options["inline_placeholders"]:
        assert document.data["runs"] != raw["runs"]


def made_without_init(cls):
    return cls.__new__(cls)


def hostile_units():
    """Units a reader never makes, beside ones it does: each must reach the full projection."""
    return {
        "plain": Data("Plain"),
        "printf": Data("%s files", target="%d Dateien"),
        "flagged": Data("{0} and %d", extensions={"flags": "c-format"}),
        "bad-flags": Data("Plain", extensions={"flags": 3}),
        "tags-without-init": Data("Plain", tags=made_without_init(Tags)),
        "target-without-init": Data("Plain", targets={"de": made_without_init(TargetData)}),
        "target-tags-without-init": Data("Plain", targets={"de": TargetData("x", tags=made_without_init(TargetTags))}),
        "not-a-target": Data("Plain", targets={"de": "Schlicht"}),
        "surrogate": Data("half \ud800 %s"),
        "long": Data("x" * 5000 + " %s"),
        "coded": Data("<b>%s</b>", tags=Tags(
            source_parts=[CodePart("b1"), TextPart("%s"), CodePart("b2")],
            source_tag_map={"b1": TieData("b1", TieType.B_OPEN, original_text="<b>"),
                            "b2": TieData("b2", TieType.B_CLOSE, original_text="</b>")})),
        "locale": Data("x", targets={"de": TargetData("Hallo %s", tags=TargetTags()), "fr": TargetData(None)}),
    }


def outcome(run):
    try:
        return "ok", run()
    except Exception as error:  # the comparison is of the error itself
        return type(error), str(error)


@pytest.mark.parametrize("options", OPTION_SETS + [
    dict(runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=("no-such-dialect",),
         include_tags=False, tag_syntax=TagSyntax.NATIVE),
    dict(runtime_placeholders=True, inline_placeholders=False, placeholder_syntaxes=(3,),
         include_tags=False, tag_syntax=TagSyntax.NATIVE),
], ids=ids)
@pytest.mark.parametrize("unit_id", sorted(hostile_units()))
def test_unit_maps_and_lists_give_what_the_full_projection_gives(options, unit_id):
    def units():
        return {"before": Data("%s first"), unit_id: hostile_units()[unit_id], "after": Data("Plain")}

    expected = outcome(lambda: reference(units(), options, TagSyntax.HTML))
    options = full(options, TagSyntax.HTML)
    assert outcome(lambda: project_unit_map(units(), **options)) == expected
    assert outcome(lambda: dict(project_item_list(list(units().items()), **options))) == expected


def test_untouched_units_pass_on_as_they_are_and_the_input_is_kept():
    units = {key: hostile_units()[key] for key in ("plain", "printf", "coded", "locale", "surrogate")}
    kept = dict(units)
    options = full(OPTION_SETS[0], TagSyntax.HTML)
    projected = project_unit_map(units, **options)
    assert units == kept and projected is not units
    assert projected["plain"] is units["plain"]
    assert projected["printf"] is not units["printf"]
    assert units["printf"].tags is None


def test_a_replaced_placeholder_step_sees_every_unit(monkeypatch):
    seen = []
    monkeypatch.setattr(projection, "project_placeholder_data", lambda data, **k: seen.append(data.source) or data)
    project_unit_map({"a": Data("Plain"), "b": Data("%s")}, **full(OPTION_SETS[0], TagSyntax.HTML))
    assert seen == ["Plain", "%s"]


def many(count, text):
    return " ".join([text] * count)


@pytest.mark.parametrize("tail, read_error_first", [("", False), ('msgid "broken\n', True)])
@pytest.mark.parametrize("progress", [False, True])
def test_po_projection_errors_come_where_the_full_projection_raises_them(
        tmp_path, progress, tail, read_error_first, capsys):
    # A text with more placeholders than one text may hold, then perhaps a read error: the whole
    # load reads everything before projecting, the bar road projects batch by batch.
    path = tmp_path / "limit.po"
    path.write_text(
        'msgid "Plain"\nmsgstr "Schlicht"\n\n'
        f'msgid "{many(70_000, "%s")}"\nmsgstr ""\n\nmsgid "Later"\nmsgstr ""\n\n{tail}',
        encoding="utf-8",
    )
    got = outcome(lambda: im.import_po(str(path), progress=progress))
    if progress:
        reader = PoReader(str(path), None, None, "auto", whole_document=True)

        def present():
            data = {}
            while batch := reader.read_batch(2048):
                data.update(project_items(iter(batch), **full(OPTION_SETS[0], TagSyntax.HTML)))
            return data
    else:
        def present():
            return reference(raw_po(str(path)), OPTION_SETS[0], TagSyntax.HTML)
    expected = outcome(present)
    assert got[0] != "ok" and got == expected
    assert ("placeholders" not in got[1]) == (read_error_first and not progress)


@pytest.mark.parametrize("source, locale_target, extra", [
    (many(70_000, "%s"), "Plain", ""),
    ("Plain", many(70_000, "%s"), ""),
    ("Plain", many(70_000, "%s"), "<note>n</note>"),
])
@pytest.mark.parametrize("progress", [False, True])
def test_tmx_projection_errors_come_where_the_full_projection_raises_them(
        tmp_path, source, locale_target, extra, progress, capsys):
    # A text with more placeholders than one text may hold, between units that hold a few.
    path = tmp_path / "limit.tmx"
    path.write_text(
        TMX.split("<body>")[0] + "<body>"
        '<tu tuid="first"><tuv xml:lang="en"><seg>First %s</seg></tuv></tu>'
        f'<tu tuid="big">{extra}<tuv xml:lang="en"><seg>{source}</seg></tuv>'
        f'<tuv xml:lang="fr"><seg>{locale_target}</seg></tuv></tu>'
        '<tu tuid="later"><tuv xml:lang="en"><seg>Later %d</seg></tuv></tu></body></tmx>',
        encoding="utf-8",
    )
    got = outcome(lambda: im.import_tmx(str(path), progress=progress))
    expected = outcome(lambda: reference(try_native_materialize(str(path), "tmx").data, OPTION_SETS[0],
                                         TagSyntax.TMX_14))
    assert got[0] != "ok" and got == expected
    assert "placeholders" in got[1]


@pytest.mark.parametrize("progress", [False, True])
def test_flags_of_every_unit_its_own_give_what_the_full_projection_gives(tmp_path, progress, capsys):
    # Each unit brings a flags text never seen before, so the reader drops and remakes the
    # detectors it keeps for them; every unit must still be read with its own flags.
    entries = "".join(
        f'#, x{i}-format, {"c-format" if i % 2 else "python-brace-format"}\n'
        f'msgid "{{0}} and %s {i}"\nmsgstr ""\n\n'
        for i in range(3000)
    )
    path = tmp_path / "flags.po"
    path.write_text(entries, encoding="utf-8")
    document = im.import_po(str(path), progress=progress)
    expected = reference(raw_po(str(path)), OPTION_SETS[0], TagSyntax.HTML)
    assert document.data == expected
    assert {len(unit.tags.source_parts) for unit in expected.values()} == {2, 3}
