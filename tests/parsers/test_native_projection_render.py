"""The reader projection renders inline tags natively, in the same native call that projects a
batch's placeholders. It must leave every unit as the content model's functions make it (the
oracle: `_project_placeholders`, then `_project_data_in_place`, which reads each text through
`segment_from_legacy` and `render_segment`), and raise what they raise, after the same items.

Compared over documents of every reader that goes through the projection, over real catalogues
and manuals of the machine, and over units built by hand with what the model refuses, in every
tag syntax and policy, with the placeholder switches on and off."""

import copy
import json

import pytest

import varnu.parse
from real_files import po_text, sample_html_pages, sample_mo_files
from varnu.data.structure import CodePart, Data, Tags, TargetData, TargetTags, TextPart
from varnu.data.tag_types import TieData, TieType
from varnu.parsers import projection
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

SWITCHES = [(True, True), (False, False), (True, False), (False, True)]
SWITCH_IDS = ["placeholders on", "placeholders off", "runtime only", "inline only"]


def oracle(items, tag_syntax, native_syntax, policy, runtime, inline):
    """What the content model's functions make of ``items``: the items, then the error if any."""
    out = []
    try:
        for key, data in items:
            data = projection._project_placeholders(
                data, runtime_placeholders=runtime, inline_placeholders=inline, placeholder_syntaxes=None
            )
            if data.tags is not None or projection._has_target_tags(data):
                data = projection._project_data_in_place(
                    data, tag_syntax=tag_syntax, native_syntax=native_syntax, unsupported_tags=policy
                )
            out.append((key, data))
    except Exception as error:  # noqa: BLE001 - the outcome compared
        out.append((type(error), str(error)))
    return out


def native(items, tag_syntax, native_syntax, policy, runtime, inline):
    out = []
    try:
        for item in projection.project_items(
            iter(items), include_tags=True, tag_syntax=tag_syntax, native_syntax=native_syntax,
            unsupported_tags=policy, runtime_placeholders=runtime, inline_placeholders=inline,
        ):
            out.append(item)
    except Exception as error:  # noqa: BLE001 - the outcome compared
        out.append((type(error), str(error)))
    return out


def assert_same(items, native_syntax, syntaxes=tuple(TagSyntax), policies=tuple(UnsupportedTagPolicy)):
    for runtime, inline in SWITCHES:
        for tag_syntax in syntaxes:
            for policy in policies:
                expected = oracle(copy.deepcopy(items), tag_syntax, native_syntax, policy, runtime, inline)
                got = native(copy.deepcopy(items), tag_syntax, native_syntax, policy, runtime, inline)
                assert got == expected, (tag_syntax, policy, runtime, inline)


def raw_items(read, path, **options):
    """The units of ``path`` as the reader makes them, before any projection."""
    document = read(str(path), runtime_placeholders=False, inline_placeholders=False, **options)
    return list(document.data.items())


# -- documents of each reader --------------------------------------------------------------------

TMX = (
    '<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4"><header srclang="en" creationtool="t"/><body>'
    '<tu tuid="a"><tuv xml:lang="en"><seg>Open %s <bpt i="1">&lt;b&gt;</bpt>now<ept i="1">&lt;/b&gt;</ept>'
    '<ph x="2">&lt;br/&gt;</ph> {0}</seg></tuv><tuv xml:lang="de"><seg>%s <bpt i="1">&lt;b&gt;</bpt>jetzt'
    '<ept i="1">&lt;/b&gt;</ept> &amp; {0}<ph x="2">&lt;br/&gt;</ph></seg></tuv>'
    '<tuv xml:lang="fr"><seg>%s <it pos="begin">&lt;i&gt;</it>ouvrir &lt;x&gt;</seg></tuv></tu>'
    '<tu tuid="b"><tuv xml:lang="en"><seg>Plain &lt;text&gt; %d</seg></tuv><tuv xml:lang="de"><seg>'
    '<hi type="x">Hi</hi> <ph>&lt;a href="javascript:x" onclick="y" title="T"&gt;</ph>z</seg></tuv></tu>'
    '<tu tuid="c"><tuv xml:lang="en"><seg>Nothing</seg></tuv></tu>'
    "</body></tmx>"
)

XLIFF_12 = (
    '<?xml version="1.0" encoding="UTF-8"?><xliff version="1.2"><file original="f" source-language="en"'
    ' target-language="de" datatype="html"><body>'
    '<trans-unit id="1"><source>Save %s <g id="1" ctype="bold">now</g><x id="2"/> {name}</source>'
    '<target>%s <g id="1" ctype="bold">jetzt</g><x id="2"/> {name}</target></trans-unit>'
    '<trans-unit id="2"><source><bx id="3"/>a &lt;b&gt;<ex id="4"/><ph id="5">&lt;img src="x"&gt;</ph></source>'
    "</trans-unit></body></file></xliff>"
)

XLIFF_20 = (
    '<?xml version="1.0" encoding="UTF-8"?><xliff version="2.0" xmlns="urn:oasis:names:tc:xliff:document:2.0"'
    ' srcLang="en" trgLang="de"><file id="f"><unit id="u"><segment id="s">'
    '<source>Take %1$d <pc id="1" type="fmt">of</pc> <ph id="2" equiv="[x]"/> <sc id="3"/>%2$s<ec startRef="3"/></source>'
    '<target>Nimm %1$d <pc id="1" type="fmt">von</pc> <ph id="2"/> <sc id="3"/>%2$s<ec startRef="3"/></target>'
    "</segment></unit></file></xliff>"
)

PO = (
    'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: de\\n"\n\n'
    '#, c-format\nmsgid "Open <b>%s</b> now"\nmsgstr "<b>%s</b> jetzt oeffnen"\n\n'
    '#, python-brace-format\nmsgid "Hello {name} <a href=\\"u\\">x</a>"\nmsgstr "Hallo {name}"\n\n'
    'msgid "%d file"\nmsgid_plural "%d files"\nmsgstr[0] "%d Datei"\nmsgstr[1] "%d Dateien"\n'
)

JSON = {"menu": {"open": "Open %s <b>now</b>", "greet": "Hello {name}", "plain": "No placeholder"},
        "count": "{count, plural, one {# file} other {# files}}"}

CSV = 'key,source,target\nk1,"Open %s <b>now</b>","%s <b>jetzt</b> oeffnen"\nk2,Hello {0},Hallo {0}\n'

HTML = (
    "<html><body><p>Open %s <b>now</b> and <a href='x' onclick='y'>here</a><br>{0}</p>"
    "<p>Plain <img src='i.png' alt='A'> text</p></body></html>"
)

XLSX_ROWS = [["id", "en", "de"], ["k1", "Open %s <b>now</b>", "%s <b>jetzt</b> oeffnen"],
             ["k2", "Hello {0} & <i>you</i>", "Hallo {0}"], ["k3", "Plain", "Schlicht"]]


def write_xlsx(path):
    import openpyxl

    workbook = openpyxl.Workbook()
    for row in XLSX_ROWS:
        workbook.active.append(row)
    workbook.save(path)


IDML_STORY = (
    '<?xml version="1.0"?><idPkg:Story xmlns:idPkg="http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging">'
    "<Story><ParagraphStyleRange>"
    '<CharacterStyleRange AppliedCharacterStyle="CharacterStyle/$ID/[No character style]"><Content>Open %s '
    "</Content></CharacterStyleRange>"
    '<CharacterStyleRange AppliedCharacterStyle="CharacterStyle/Bold"><Content>now {0}</Content><Br/>'
    "</CharacterStyleRange></ParagraphStyleRange>"
    '<ParagraphStyleRange><CharacterStyleRange><Content>Plain &lt;text&gt; %d</Content>'
    "</CharacterStyleRange></ParagraphStyleRange></Story></idPkg:Story>"
)


def write_idml(path):
    import zipfile

    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("mimetype", "application/vnd.adobe.indesign-idml-package")
        archive.writestr("Stories/Story_u1.xml", IDML_STORY)


# Reader, file name, the file's text (or what writes it) and the units' native tag syntax.
DOCUMENTS = {
    "tmx": (lambda p: varnu.parse.tmx(p, progress=False, runtime_placeholders=False,
                                      inline_placeholders=False), "d.tmx", TMX, TagSyntax.TMX_14),
    "xliff 1.2": (varnu.parse.xliff, "d.xlf", XLIFF_12, TagSyntax.XLIFF_12),
    "xliff 2.0": (varnu.parse.xliff, "d2.xlf", XLIFF_20, TagSyntax.XLIFF_20),
    "po": (varnu.parse.po, "d.po", PO, TagSyntax.HTML),
    "json i18n": (varnu.parse.json_i18n, "d.json", json.dumps(JSON), TagSyntax.HTML),
    "csv": (varnu.parse.csv, "d.csv", CSV, TagSyntax.HTML),
    "html": (varnu.parse.html, "d.html", HTML, TagSyntax.HTML),
    "xlsx": (varnu.parse.xlsx, "d.xlsx", write_xlsx, TagSyntax.HTML),
    "idml": (varnu.parse.idml, "d.idml", write_idml, TagSyntax.IDML),
}


def read_document(tmp_path, name):
    read, file_name, text, native_syntax = DOCUMENTS[name]
    path = tmp_path / file_name
    if callable(text):
        text(path)
    else:
        path.write_text(text, encoding="utf-8")
    if name == "tmx":
        return list(read(str(path)).data.items()), native_syntax
    return raw_items(read, path), native_syntax


@pytest.mark.parametrize("name", list(DOCUMENTS))
def test_each_reader_document_renders_as_the_model_does(tmp_path, name):
    items, native_syntax = read_document(tmp_path, name)
    # Every document has codes to render: its own, or its placeholders'.
    projected = [projection._project_placeholders(copy.deepcopy(data), runtime_placeholders=True,
                                                  inline_placeholders=True, placeholder_syntaxes=None)
                 for _key, data in items]
    assert any(data.tags is not None for data in projected)
    assert_same(items, native_syntax)


# -- units the model refuses or reads unusually --------------------------------------------------


def tie(id, type, **fields):
    return TieData(id=id, type=type, **fields)


def unit(parts, tag_map, source=None, **fields):
    if source is None:
        source = "".join(p.value for p in parts if type(p) is TextPart)
    return Data(source=source, tags=Tags(source_parts=parts, source_tag_map=tag_map), **fields)


BOLD = {"o": tie("o", TieType.B_OPEN, pair_id="p"), "c": tie("c", TieType.B_CLOSE, pair_id="p")}
GOOD = [TextPart("a "), CodePart("o"), TextPart("b"), CodePart("c")]


def odd_units():
    with_target_tags = Data(source="s", targets={"de": TargetData(
        text="x y", tags=TargetTags(parts=[TextPart("x "), CodePart("o"), TextPart("y"), CodePart("c")],
                                     tag_map=dict(BOLD)))})
    bad_target = Data(source="s", targets={"de": TargetData(text="t"), "fr": "not a target"})
    tagged_then_bad = Data(source="s", targets={"de": with_target_tags.targets["de"], "fr": 5})
    odd_attribute = unit([TextPart("a"), CodePart("x")], {"x": tie("x", TieType.CUSTOM_STANDALONE, attributes={"k": 1})})
    odd_alignment = unit([TextPart("a"), CodePart("x")], {"x": tie("x", TieType.CUSTOM_STANDALONE, attributes={"xid": 3})})
    html_attributes = unit(
        [CodePart("o"), TextPart("t"), CodePart("c")],
        {"o": tie("o", TieType.A_OPEN, pair_id="p", attributes={"href": " JavaScript:x", "TITLE": "Ä", "onclick": "y",
                                                              "varnu.placeholder.role": "q"}),
         "c": tie("c", TieType.A_CLOSE, pair_id="p")},
    )
    named = unit([TextPart("a"), CodePart("x")], {"x": tie("x", TieType.CUSTOM_STANDALONE, original_name="Ärger", original_text="<é>",
                                                             attributes={"equiv-text": "[e]", "i": "7"})})
    return {
        "a good pair": unit(list(GOOD), dict(BOLD)),
        "a pair and a single target": unit(list(GOOD), dict(BOLD), target="z"),
        "a dangling reference": unit([TextPart("a"), CodePart("missing")], {}),
        "a reference made twice": unit([CodePart("o"), CodePart("o"), CodePart("c")], dict(BOLD)),
        "an unreferenced code": unit([TextPart("a"), CodePart("o")], dict(BOLD)),
        "half a pair": unit([TextPart("a"), CodePart("o")], {"o": BOLD["o"]}),
        "parts that do not spell the text": unit(list(GOOD), dict(BOLD), source="other"),
        "no parts": unit([], dict(BOLD)),
        "a part of another kind": unit([TextPart("a"), "b"], {}),
        "an attribute that is not text": odd_attribute,
        "an alignment id that is not text": odd_alignment,
        "attributes an html code filters": html_attributes,
        "a named code with a payload": named,
        "per-locale target tags": with_target_tags,
        "a target that is not a TargetData": bad_target,
        "a bad target after a tagged one": tagged_then_bad,
    }


@pytest.mark.parametrize("runtime, inline", SWITCHES, ids=SWITCH_IDS)
def test_units_the_model_reads_unusually_render_and_fail_alike(runtime, inline):
    units = odd_units()
    # Each alone, and all in one run, so that an error stops the batch after the same items.
    for name, data in units.items():
        items = [("before", unit(list(GOOD), dict(BOLD))), (name, data), ("after", unit(list(GOOD), dict(BOLD)))]
        for tag_syntax in TagSyntax:
            for policy in UnsupportedTagPolicy:
                expected = oracle(copy.deepcopy(items), tag_syntax, TagSyntax.HTML, policy, runtime, inline)
                got = native(copy.deepcopy(items), tag_syntax, TagSyntax.HTML, policy, runtime, inline)
                assert got == expected, (name, tag_syntax, policy)


def test_one_unit_projection_renders_as_the_model_does():
    for name, data in odd_units().items():
        for tag_syntax in TagSyntax:
            def outcome(render):
                try:
                    return render()
                except Exception as error:  # noqa: BLE001 - the outcome compared
                    return type(error), str(error)

            kept = copy.deepcopy(data)
            got = outcome(lambda: projection.project_data(
                data, tag_syntax=tag_syntax, native_syntax=TagSyntax.TMX_14,
                unsupported_tags=UnsupportedTagPolicy.PLACEHOLDER))
            expected = outcome(lambda: oracle(
                [("k", copy.deepcopy(data))], tag_syntax, TagSyntax.TMX_14, UnsupportedTagPolicy.PLACEHOLDER,
                True, True)[0])
            if isinstance(expected, tuple) and len(expected) == 2 and expected[0] == "k":
                expected = expected[1]
            assert got == expected, (name, tag_syntax)
            assert data == kept  # the unit passed in stays as it was


# -- real catalogues and manuals -----------------------------------------------------------------


@pytest.mark.parametrize("mo", sample_mo_files(3))
def test_real_catalogues_render_as_the_model_does(tmp_path, mo):
    path = tmp_path / "real.po"
    path.write_bytes(po_text(mo))
    items = raw_items(varnu.parse.po, path)
    assert_same(items, TagSyntax.HTML, syntaxes=(TagSyntax.NATIVE, TagSyntax.XLIFF_20),
                policies=(UnsupportedTagPolicy.PLACEHOLDER,))


@pytest.mark.parametrize("page", sample_html_pages(2))
def test_real_manuals_render_as_the_model_does(page):
    items = raw_items(varnu.parse.html, page)
    assert_same(items, TagSyntax.HTML, syntaxes=(TagSyntax.HTML, TagSyntax.TMX_14, TagSyntax.IDML))


# -- whole documents read natively ---------------------------------------------------------------
# The whole-document roads project the units without inline tags as they read them; the rest go
# through the reader projection. Either way each unit must be what the model's projection makes of
# the unit as read, repeated ids folded first.

TMX_WHOLE = (
    '<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4"><header srclang="en" creationtool="t"/><body>'
    '<tu tuid="p"><tuv xml:lang="en"><seg>Open %s from {0} at 100%</seg></tuv>'
    '<tuv xml:lang="de"><seg>%s aus {0} &lt;b&gt; öffnen</seg></tuv>'
    '<tuv xml:lang="fr"><seg>Ouvrir %1$s %%</seg></tuv></tu>'
    '<tu tuid="q"><tuv xml:lang="en"><seg>No placeholder</seg></tuv><tuv xml:lang="de"><seg>%d</seg></tuv></tu>'
    '<tu tuid="r"><tuv xml:lang="en"><seg>Take %s <bpt i="1">&lt;b&gt;</bpt>now<ept i="1">&lt;/b&gt;</ept></seg>'
    '</tuv><tuv xml:lang="de"><seg>%s <bpt i="1">&lt;b&gt;</bpt>jetzt<ept i="1">&lt;/b&gt;</ept></seg></tuv></tu>'
    '<tu tuid="p"><tuv xml:lang="en"><seg>Open %s from {0} at 100%</seg></tuv>'
    '<tuv xml:lang="it"><seg>Apri %s da {0}</seg></tuv></tu>'
    '<tu><tuv xml:lang="en"><seg>{count} files in 😀 %s</seg></tuv><tuv xml:lang="de"><seg></seg></tuv></tu>'
    "</body></tmx>"
)

XLIFF_12_WHOLE = (
    '<?xml version="1.0" encoding="UTF-8"?><xliff version="1.2"><file original="f" source-language="en"'
    ' target-language="de" datatype="plaintext"><body>'
    '<trans-unit id="a"><source>Delete %d files from {folder}</source><target>%d Dateien löschen</target>'
    '</trans-unit>'
    '<trans-unit id="b"><source>Plain</source></trans-unit>'
    '<trans-unit id="c"><source>Note %s</source><note>a note</note></trans-unit>'
    '<trans-unit id="d"><source>Save %s <g id="1">now</g></source><target>%s <g id="1">jetzt</g></target>'
    '</trans-unit>'
    "</body></file></xliff>"
)

WHOLE_DOCUMENTS = {
    "tmx": (lambda p, **o: varnu.parse.tmx(p, progress=False, **o), "w.tmx", TMX_WHOLE),
    "tmx with progress": (lambda p, **o: varnu.parse.tmx(p, progress=True, **o), "w.tmx", TMX_WHOLE),
    "xliff 1.2": (varnu.parse.xliff, "w.xlf", XLIFF_12_WHOLE),
    "xliff 2.0": (varnu.parse.xliff, "w2.xlf", XLIFF_20),
}


@pytest.mark.parametrize("runtime, inline", SWITCHES, ids=SWITCH_IDS)
@pytest.mark.parametrize("name", list(WHOLE_DOCUMENTS))
def test_whole_documents_project_as_the_model_does(tmp_path, capsys, name, runtime, inline):
    read, file_name, text = WHOLE_DOCUMENTS[name]
    path = tmp_path / file_name
    path.write_text(text, encoding="utf-8")
    raw = read(str(path), runtime_placeholders=False, inline_placeholders=False).data
    expected = {
        key: projection._project_placeholders(data, runtime_placeholders=runtime, inline_placeholders=inline,
                                              placeholder_syntaxes=None)
        for key, data in raw.items()
    }
    got = read(str(path), runtime_placeholders=runtime, inline_placeholders=inline).data
    assert list(got) == list(expected)
    for key in expected:
        assert got[key] == expected[key], key
    if runtime:
        assert any(data.tags is not None or projection._has_target_tags(data) for data in got.values())


@pytest.mark.parametrize("kind, file_name, text, projected", [
    ("tmx", "n.tmx", TMX_WHOLE, ["q", "auto_0"]),
    ("xliff", "n.xlf", XLIFF_12_WHOLE, ["a"]),
])
def test_whole_documents_project_untagged_units_while_reading(tmp_path, kind, file_name, text, projected):
    """Units without inline tags never go back to the reader projection: the native read projects
    them itself and notes none of them."""
    from varnu.parsers.interchange import try_native_materialize

    path = tmp_path / file_name
    path.write_text(text, encoding="utf-8")
    unsettled, repeats = [], []
    document = try_native_materialize(
        str(path), kind, unsettled=unsettled, repeats=repeats, runtime_placeholders=True,
        inline_placeholders=True, include_tags=False, placeholder_syntaxes=None)
    for key in projected:
        data = document.data[key]
        assert key not in unsettled
        assert data.tags is not None or projection._has_target_tags(data), key
