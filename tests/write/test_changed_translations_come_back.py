"""A translation a user changes comes back out: every format, read by each of its roads, changed as
a user changes it, written by each of its roads and read back. Every changed translation is in the
result exactly, and every other one is as it was.

Small files of each format carry a unit with a placeholder, one with inline codes, one that was
never translated and one that is left alone. The readers and writers are the public ones.

What a format does not offer is left out of the matrix, not skipped case by case:

| format         | read roads                          | write roads                                  |
|----------------|-------------------------------------|----------------------------------------------|
| TMX            | whole, native, stream, async        | export, proxy, regen, facade, conversions    |
| XLIFF 1.2, 2.0 | whole, native, stream, async        | export, proxy, regen, facade                 |
| PO             | whole, native, stream, async        | export, proxy, regen, facade                 |
| JSON i18n      | whole, stream, async                | export, proxy, regen, facade                 |
| CSV, XLSX      | whole, stream, async                | export, proxy, regen, facade, conversion     |
| HTML, IDML     | whole, stream, async                | export, proxy, regen                         |
| DOCX, PPTX     | whole, stream, async                | export, proxy, regen, facade                 |
| native JSON    | whole, stream, async                | export, proxy, facade (to XLIFF: no writer   |
|                |                                     | of its own, so no regeneration; its          |
|                |                                     | conversions read the file, not the changes)  |
| line format    | whole, stream, async                | export, proxy, facade                        |

"native" is the whole read without a progress bar, the document built in one native pass whose
placeholder codes stay packed until read. Only TMX, XLIFF and PO have it. The conversions take
the file the format's own writer wrote from the changed document (XLIFF and PO are no input of
a public conversion). HTML and IDML pages go to no other format, so the facade has no writer for
them without their source.
"""

import asyncio
import json
import shutil
import zipfile
from pathlib import Path

import pytest

import varnu
import varnu.convert
import varnu.export
import varnu.export.async_
import varnu.parse
import varnu.parse.async_
import varnu.stream
from varnu.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from varnu.data.targets import target_text

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4">
  <header creationtool="demo" creationtoolversion="1" segtype="sentence" o-tmf="demo" adminlang="en"
          srclang="en" datatype="plaintext"/>
  <body>
    <tu tuid="press">
      <tuv xml:lang="en"><seg>Press <bpt i="1">&lt;b&gt;</bpt>Save<ept i="1">&lt;/b&gt;</ept> now</seg></tuv>
      <tuv xml:lang="de"><seg>Jetzt <bpt i="1">&lt;b&gt;</bpt>Speichern<ept i="1">&lt;/b&gt;</ept> drücken</seg></tuv>
      <tuv xml:lang="fr"><seg>Appuyez sur <bpt i="1">&lt;b&gt;</bpt>Enregistrer<ept i="1">&lt;/b&gt;</ept></seg></tuv>
    </tu>
    <tu tuid="open">
      <tuv xml:lang="en"><seg>Open %s now</seg></tuv>
      <tuv xml:lang="de"><seg>%s jetzt öffnen</seg></tuv>
      <tuv xml:lang="fr"><seg>Ouvrir %s</seg></tuv>
    </tu>
    <tu tuid="save">
      <tuv xml:lang="en"><seg>Save the file</seg></tuv>
      <tuv xml:lang="de"><seg>Datei speichern</seg></tuv>
      <tuv xml:lang="fr"><seg>Enregistrer le fichier</seg></tuv>
    </tu>
    <tu tuid="quit"><tuv xml:lang="en"><seg>Quit</seg></tuv></tu>
  </body>
</tmx>
"""

XLIFF_12 = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file original="app.po" source-language="en" target-language="de" datatype="plaintext">
    <body>
      <trans-unit id="open"><source>Open %s now</source><target state="translated">%s jetzt öffnen</target></trans-unit>
      <trans-unit id="press">
        <source>Press <g id="1" ctype="bold">Save</g> now</source>
        <target state="needs-review-translation">Jetzt <g id="1" ctype="bold">Speichern</g> drücken</target>
        <note from="translator">Menu entry</note>
      </trans-unit>
      <trans-unit id="save"><source>Save the file</source><target state="translated">Datei speichern</target></trans-unit>
      <trans-unit id="quit"><source>Quit</source></trans-unit>
      <group id="files" restype="x-gettext-plurals">
        <trans-unit id="files[0]"><source>%d file</source><target>%d Datei</target></trans-unit>
        <trans-unit id="files[1]"><source>%d files</source><target>%d Dateien</target></trans-unit>
      </group>
    </body>
  </file>
</xliff>
"""

XLIFF_20 = """<?xml version="1.0" encoding="UTF-8"?>
<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="en" trgLang="fr">
  <file id="screens">
    <unit id="open"><segment state="translated"><source>Open %s now</source><target>Ouvrir %s</target></segment></unit>
    <unit id="press">
      <notes><note>Shown once</note></notes>
      <segment state="translated"><source>Click <pc id="1" type="fmt" subType="xlf:b">here</pc> to begin.</source><target>Cliquez <pc id="1" type="fmt" subType="xlf:b">ici</pc> pour commencer.</target></segment>
    </unit>
    <unit id="save"><segment state="final"><source>Save the file</source><target>Enregistrer le fichier</target></segment></unit>
    <unit id="quit"><segment><source>Quit</source></segment></unit>
  </file>
</xliff>
"""

PO = """msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\\n"
"Language: de\\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\\n"

#: app/main.c:12
#, c-format
msgid "Open %s now"
msgstr "%s jetzt öffnen"

msgid "Press <b>Save</b> now"
msgstr "Jetzt <b>Speichern</b> drücken"

msgid "Save the file"
msgstr "Datei speichern"

msgid "Quit"
msgstr ""

msgid "%d file"
msgid_plural "%d files"
msgstr[0] "%d Datei"
msgstr[1] "%d Dateien"
"""

JSON_SOURCE = {"menu": {"open": "Open {name} now", "press": "Press <b>Save</b> now", "save": "Save the file"},
               "quit": "Quit"}
JSON_TARGETS = {
    "de": {"menu": {"open": "{name} jetzt öffnen", "press": "Jetzt <b>Speichern</b> drücken",
                    "save": "Datei speichern"}},
    "fr": {"menu": {"open": "Ouvrir {name}", "press": "Appuyez sur <b>Enregistrer</b>",
                    "save": "Enregistrer le fichier"}},
}

TABLE = [["id", "en", "de"], ["open", "Open %s now", "%s jetzt öffnen"],
         ["press", "Press <b>Save</b> now", "Jetzt <b>Speichern</b> drücken"],
         ["save", "Save the file", "Datei speichern"], ["quit", "Quit", ""]]
TABLE_PER_LOCALE = [["id", "en", "de", "fr"], ["open", "Open %s now", "%s jetzt öffnen", "Ouvrir %s"],
                    ["press", "Press <b>Save</b> now", "Jetzt <b>Speichern</b> drücken",
                     "Appuyez sur <b>Enregistrer</b>"],
                    ["save", "Save the file", "Datei speichern", "Enregistrer le fichier"], ["quit", "Quit", "", ""]]

HTML = ("<!DOCTYPE html>\n<html lang=\"en\"><head><title>Garden tools</title></head><body>\n"
        "<p>Open %s <strong>now</strong></p>\n<p>Press <b>Save</b> when done</p>\n"
        "<p>Save the file</p>\n<p>Quit</p>\n</body></html>\n")

IDML_STORY = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<idPkg:Story xmlns:idPkg="http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging"><Story>'
    '<ParagraphStyleRange><CharacterStyleRange><Content>Open %s now</Content></CharacterStyleRange>'
    '</ParagraphStyleRange><ParagraphStyleRange>'
    '<CharacterStyleRange><Content>Press </Content></CharacterStyleRange>'
    '<CharacterStyleRange AppliedCharacterStyle="CharacterStyle/Bold"><Content>Save</Content>'
    '</CharacterStyleRange><CharacterStyleRange><Content> now</Content></CharacterStyleRange>'
    '</ParagraphStyleRange><ParagraphStyleRange><CharacterStyleRange><Content>Save the file</Content>'
    '</CharacterStyleRange></ParagraphStyleRange><ParagraphStyleRange><CharacterStyleRange>'
    '<Content>Quit</Content></CharacterStyleRange></ParagraphStyleRange></Story></idPkg:Story>'
)

VARNU_JSON = {
    "source_locale": "en", "target_locale": "de", "extensions": {"input_format": "tmx"},
    "data": {"open": {"source": "Open {name} now", "target": "{name} jetzt öffnen"},
             "save": {"source": "Save the file", "target": "Datei speichern"},
             "quit": {"source": "Quit"}},
}


def _text(directory, name, text):
    path = directory / name
    path.write_text(text, encoding="utf-8")
    return path


def _table(rows):
    def make(directory, name):
        import csv

        with open(directory / name, "w", encoding="utf-8", newline="") as handle:
            csv.writer(handle).writerows(rows)
        return directory / name
    return make


def _workbook(rows):
    def make(directory, name):
        import openpyxl

        workbook = openpyxl.Workbook()
        for row in rows:
            workbook.active.append([cell or None for cell in row])
        workbook.save(directory / name)
        return directory / name
    return make


def _package(directory, name):
    with zipfile.ZipFile(directory / name, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("mimetype", "application/vnd.adobe.indesign-idml-package", zipfile.ZIP_STORED)
        archive.writestr("Stories/Story_u1.xml", IDML_STORY)
    return directory / name


def _json_files(directory):
    main = _text(directory, "en.json", json.dumps(JSON_SOURCE))
    for locale, texts in JSON_TARGETS.items():
        _text(directory, locale + ".json", json.dumps(texts))
    return main


def _line_file(directory, name):
    document = BaseStructure(source_locale="en", target_locale="de", data={
        "open": Data("Open {name} now", "{name} jetzt öffnen"),
        "press": Data("Press <b>Save</b> now", "Jetzt <b>Speichern</b> drücken"),
        "save": Data("Save the file", "Datei speichern"),
        "quit": Data("Quit"),
    }, target_locales=("de",))
    varnu.export.varnu(document, str(directory / name))
    return directory / name


def _copy(name):
    return lambda directory, _name: Path(shutil.copy(EXAMPLES / name, directory / name))


class Format:
    """One format of the matrix: how its file is made and read, which locales its units carry."""

    def __init__(self, file_name, make, reader, writer, *, locale=None, locales=(None,), native=False,
                 options=None, page=False, fills=False, regen=True, facade=None, conversions=()):
        self.file_name = file_name
        self.make = make
        self.reader = reader          # the name in varnu.parse / varnu.stream / varnu.parse.async_
        self.writer = writer          # the name in varnu.export
        self.locale = locale          # the locale a user changes on a unit of several targets
        self.locales = locales        # the locales whose texts are compared (None: the one target)
        self.native = native
        self.options = options
        self.page = page              # a page or a package: the translations come back as its text
        self.fills = fills            # an untranslated unit is written with its source as its text
        self.regen = regen
        self.facade = facade
        self.conversions = conversions

    def source(self, directory):
        return self.make(directory, self.file_name)


JSON_I18N_ONE = dict(source_locale="en", target_locale="de")


def _json_i18n_options(directory, many):
    if many:
        return dict(source_locale="en", target_filepaths={l: str(directory / (l + ".json")) for l in JSON_TARGETS})
    return dict(JSON_I18N_ONE, target_filepath=str(directory / "de.json"))


FORMATS = {
    "tmx": Format("memory.tmx", lambda d, n: _text(d, n, TMX), "tmx", "tmx", locale="de",
                  locales=("de", "fr"), native=True, facade=".tmx",
                  conversions=(("tmx_to_tmx", "tmx", {}), ("tmx_to_xliff", "xliff", {"target_language": "de"}),
                               ("tmx_to_csv", "csv", {"target_language": "de"}))),
    "xliff 1.2": Format("catalog.xlf", lambda d, n: _text(d, n, XLIFF_12), "xliff", "xliff", native=True,
                        facade=".xlf"),
    "xliff 2.0": Format("screens.xlf", lambda d, n: _text(d, n, XLIFF_20), "xliff", "xliff", native=True,
                        facade=".xliff"),
    "po": Format("messages.po", lambda d, n: _text(d, n, PO), "po", "po", native=True, facade=".po"),
    "json i18n": Format("en.json", lambda d, n: _json_files(d), "json_i18n", "json_i18n", facade=".json",
                        options="one", fills=True),
    "json i18n per locale": Format("en.json", lambda d, n: _json_files(d), "json_i18n", "json_i18n",
                                   locale="de", locales=("de", "fr"), options="many", fills=True),
    "csv": Format("glossary.csv", _table(TABLE), "csv", "csv", facade=".csv",
                  conversions=(("csv_to_xliff", "xliff", {}),)),
    "csv per locale": Format("glossary.csv", _table(TABLE_PER_LOCALE), "csv", "csv", locale="de",
                             locales=("de", "fr"), facade=".csv"),
    "xlsx": Format("glossary.xlsx", _workbook(TABLE), "xlsx", "xlsx", facade=".xlsx",
                   conversions=(("xlsx_to_xliff", "xliff", {}),)),
    "xlsx per locale": Format("glossary.xlsx", _workbook(TABLE_PER_LOCALE), "xlsx", "xlsx", locale="de",
                              locales=("de", "fr"), facade=".xlsx"),
    "html": Format("page.html", lambda d, n: _text(d, n, HTML), "html", "html", page=True, facade=".html"),
    "idml": Format("book.idml", _package, "idml", "idml", page=True, facade=".idml"),
    "docx": Format("sample.docx", _copy("sample.docx"), "docx", "docx", page=True, facade=".docx"),
    "pptx": Format("sample.pptx", _copy("sample.pptx"), "pptx", "pptx", page=True, facade=".pptx"),
    "native json": Format("doc.json", lambda d, n: _text(d, n, json.dumps(VARNU_JSON)), "varnu_json", "xliff",
                          regen=False, facade=".json",
                          conversions=(("xliff_from_json", "xliff", {}), ("tmx_from_json", "tmx", {}))),
    "line format": Format("doc.varnu", _line_file, "varnu", "varnu", regen=False, facade=".varnu"),
}


def read_options(fmt, directory):
    if fmt.options == "one":
        return _json_i18n_options(directory, False)
    if fmt.options == "many":
        return _json_i18n_options(directory, True)
    return {}


# -- changing translations as a user does -------------------------------------------------------


# The units whose translation no one touches, one or more in every file.
LEFT_ALONE = ("Save the", "Garden tools", "Team photo")


def new_text(unit_id, unit):
    """The translation a user gives the unit, or None for the unit left alone."""
    if unit.source.startswith(LEFT_ALONE):
        return None
    text = "Neu: " + unit.source
    if unit_id.endswith("open") or "%s" in unit.source:
        # The placeholder moves, as translations move them.
        text = unit.source.replace("Open ", "Sofort ") + " öffnen"
    return text


def change(unit_id, unit, fmt, changed):
    """Give the unit its new translation: per locale where the unit holds its targets so, else as
    its one target. ``changed`` collects the ids of the units changed."""
    text = new_text(unit_id, unit)
    if text is None:
        return
    changed.add(unit_id)
    locale = fmt.locale or (next(iter(unit.targets)) if len(unit.targets) == 1 else None)
    if locale is not None:
        unit.targets[locale] = TargetData(text=text)
    else:
        unit.target = text


class Expected(dict):
    """What the written file must say, unit id to texts; ``changed`` names the units changed."""

    def __init__(self):
        super().__init__()
        self.changed = set()


def texts(unit, fmt):
    """What a unit says in each compared locale: its target, or for a page its text."""
    if fmt.page:
        return (target_text(unit, None) or unit.source,)
    if fmt.fills:
        return tuple(target_text(unit, locale) or unit.source for locale in fmt.locales)
    return tuple(target_text(unit, locale) for locale in fmt.locales)


def written_texts(unit, fmt):
    if fmt.page:
        return (unit.source,)
    return tuple(target_text(unit, locale) for locale in fmt.locales)


def changing(items, fmt, expected):
    """The items of a stream, each changed as it passes; what the result must hold is noted."""
    for unit_id, unit in items:
        change(unit_id, unit, fmt, expected.changed)
        expected[unit_id] = texts(unit, fmt)
        yield unit_id, unit


# -- the read roads -----------------------------------------------------------------------------

_HEADER = ("source_locale", "target_locale", "target_locales", "format_version", "export_origin",
           "export_timestamp", "extensions")


def read_whole(fmt, path, options, expected, *, reader=None, **extra):
    document = getattr(varnu.parse, reader or fmt.reader)(str(path), **options, **extra)
    for unit_id, unit in document.data.items():
        change(unit_id, unit, fmt, expected.changed)
        expected[unit_id] = texts(unit, fmt)
    return document


def read_native(fmt, path, options, expected):
    return read_whole(fmt, path, options, expected, progress=False)


def read_stream(fmt, path, options, expected, *, reader=None):
    document = getattr(varnu.stream, reader or fmt.reader)(str(path), **options)
    document.items = changing(document.items, fmt, expected)
    return document


def read_async(fmt, path, options, expected):
    header = getattr(varnu.stream, fmt.reader)(str(path), **options)
    header.items.close()

    async def units():
        data = {}
        async with getattr(varnu.parse.async_, fmt.reader)(str(path), **options) as items:
            async for unit_id, unit in items:
                change(unit_id, unit, fmt, expected.changed)
                expected[unit_id] = texts(unit, fmt)
                data[unit_id] = unit
        return data

    data = asyncio.run(units())
    return BaseStructure(data=data, **{name: getattr(header, name) for name in _HEADER})


READS = {
    "whole": read_whole,
    "native": read_native,
    "stream": read_stream,
    "async": read_async,
    "parallel": lambda *a: read_whole(*a, reader="tmx_parallel"),
    "parallel stream": lambda *a: read_stream(*a, reader="tmx_parallel"),
    "detected": lambda *a: read_whole(*a, reader="file"),
    "detected stream": lambda *a: read_stream(*a, reader="file"),
}


# -- the write roads ----------------------------------------------------------------------------


def _source_argument(fmt, path):
    return (str(path),) if fmt.page else ()


def _suffix(fmt):
    return {"varnu_json": ".xlf", "json_i18n": ".json", "docx": ".docx", "pptx": ".pptx",
            "idml": ".idml", "html": ".html", "varnu": ".varnu"}.get(fmt.reader, "." + fmt.writer)


def write_export(fmt, document, path, output):
    getattr(varnu.export, fmt.writer)(document, str(output), *_source_argument(fmt, path))


def write_proxy(fmt, document, path, output):
    getattr(document.export, fmt.writer)(str(output), *_source_argument(fmt, path))


def write_regen(fmt, document, path, output):
    if fmt.options == "many":
        # The original is one locale's file: each locale is regenerated into a file of its own.
        output.mkdir()
        for locale in JSON_TARGETS:
            varnu.export.regen.json_i18n(document, str(path), str(output / (locale + ".json")), target_locale=locale)
        return
    getattr(varnu.export.regen, fmt.writer)(document, str(path), str(output))


def write_twin(fmt, document, path, output):
    asyncio.run(getattr(varnu.export.async_, fmt.writer)(document, str(output), *_source_argument(fmt, path)))


def write_regen_proxy(fmt, document, path, output):
    getattr(document.regen, fmt.writer)(str(path), str(output))


def write_facade(fmt, document, path, output):
    varnu.Varnu(document).output(str(output))


WRITES = {"export": write_export, "proxy": write_proxy, "twin": write_twin, "regen": write_regen,
          "regen proxy": write_regen_proxy, "facade": write_facade}


def read_back(fmt, reader, output, directory):
    """The written file as its reader reads it."""
    if reader == "json_i18n":
        if fmt.options == "many":
            targets = {locale: str(Path(output) / (locale + ".json")) for locale in JSON_TARGETS}
            return varnu.parse.json_i18n(str(directory / "en.json"), "en", target_filepaths=targets, progress=False)
        return varnu.parse.json_i18n(str(directory / "en.json"), "en", "de", target_filepath=str(output),
                                     progress=False)
    if reader in ("csv", "xlsx") and fmt.locale is not None:
        return getattr(varnu.parse, reader)(str(output), progress=False, **_locale_columns(reader, output))
    return getattr(varnu.parse, reader)(str(output), progress=False)


def _locale_columns(reader, output):
    """The table writers name a column per locale "target_" and the locale, which the readers do
    not take for a locale by themselves: such columns are named to the read."""
    if reader == "csv":
        import csv

        with open(output, encoding="utf-8", newline="") as handle:
            header = next(csv.reader(handle))
    else:
        import openpyxl

        header = [cell.value for cell in next(openpyxl.load_workbook(output, read_only=True).active.rows)]
    named = {name[len("target_"):]: name for name in header if name and name.startswith("target_")}
    return {"source_locale": "en", "target_columns": named} if named else {}


def _written_format(fmt, write):
    if fmt.reader == "varnu_json" and write != "facade":
        return "xliff"
    return fmt.reader


def output_path(fmt, directory, road):
    out = directory / "out"
    out.mkdir(exist_ok=True)
    if fmt.options == "many":
        return out / road
    if road == "facade":
        return out / ("facade" + fmt.facade)
    name = "written" + _suffix(fmt)
    if fmt.reader == "json_i18n":
        name = "de.json"
    return out / (road + "-" + name)


def _cases():
    cases = []
    for name, fmt in FORMATS.items():
        reads = ["whole", "stream", "async"] + (["native"] if fmt.native else []) \
            + (["parallel", "parallel stream"] if fmt.reader == "tmx" else []) \
            + (["detected", "detected stream"] if fmt.options is None else [])
        writes = ["export", "proxy", "twin"] + (["regen"] if fmt.regen else []) \
            + (["regen proxy"] if fmt.regen and fmt.options != "many" else []) + (["facade"] if fmt.facade else [])
        for read in reads:
            # The facade holds a whole document only; a streaming document is regenerated once.
            for write in [write for write in writes if not read.endswith("stream")
                          or not (write == "facade" or write == "regen" and fmt.options == "many")]:
                marks = [pytest.mark.xfail(reason=KNOWN[(name, read, write)], strict=True)] \
                    if (name, read, write) in KNOWN else []
                cases.append(pytest.param(name, read, write, id="%s-%s-%s" % (name, read, write), marks=marks))
    return cases


# (format, read road, write road): the fault that still loses a change there.
_TMX_REGEN = "TMX regeneration rewrites existing target variants only: a new translation gets no tuv"
_XLIFF_2_REGEN = "XLIFF regeneration rewrites trans-unit elements only: an XLIFF 2 file is copied unchanged"
KNOWN = {
    **{("tmx", read, write): _TMX_REGEN for read in READS for write in ("regen", "regen proxy")},
    **{("xliff 2.0", read, write): _XLIFF_2_REGEN for read in READS for write in ("regen", "regen proxy")},
}


def assert_came_back(expected, back, fmt):
    got = {unit_id: written_texts(unit, fmt) for unit_id, unit in back.data.items()}
    assert got == expected
    # The matrix proves nothing unless some units were changed and some left alone.
    assert expected.changed and set(expected) - expected.changed


@pytest.fixture
def source(tmp_path):
    def make(fmt):
        directory = tmp_path / "in"
        directory.mkdir(exist_ok=True)
        return directory, fmt.source(directory)
    return make


@pytest.mark.parametrize("name, read, write", _cases())
def test_every_changed_translation_comes_back(source, name, read, write):
    fmt = FORMATS[name]
    directory, path = source(fmt)
    original = path.read_bytes() if path.is_file() else None
    expected = Expected()
    document = READS[read](fmt, path, read_options(fmt, directory), expected)
    output = output_path(fmt, directory, write)
    WRITES[write](fmt, document, path, output)
    back = read_back(fmt, _written_format(fmt, write), output, directory)
    assert_came_back(expected, back, fmt)
    if original is not None:
        assert path.read_bytes() == original


def _conversion_cases():
    return [pytest.param(name, conversion, reader, options, id="%s-%s" % (name, conversion))
            for name, fmt in FORMATS.items() for conversion, reader, options in fmt.conversions]


@pytest.mark.parametrize("name, conversion, reader, options", _conversion_cases())
def test_a_changed_file_converted_keeps_its_changes(source, name, conversion, reader, options):
    fmt = FORMATS[name]
    directory, path = source(fmt)
    expected = Expected()
    document = read_whole(fmt, path, {}, expected)
    changed = directory / ("changed" + path.suffix)
    if fmt.reader == "varnu_json":
        # The facade is the one writer of the native JSON document.
        varnu.Varnu(document).output(str(changed))
    else:
        getattr(varnu.export, fmt.writer)(document, str(changed))
    output = directory / ("converted." + reader.replace("xliff", "xlf"))
    getattr(varnu.convert, conversion)(str(changed), str(output), **options)
    locale = options.get("target_language")
    back = getattr(varnu.parse, reader)(str(output), progress=False)
    if locale is not None:
        index = fmt.locales.index(locale)
        expected = {unit_id: (values[index],) for unit_id, values in expected.items()}
        got = {unit_id: (target_text(unit, None),) for unit_id, unit in back.data.items()}
    else:
        got = {unit_id: written_texts(unit, fmt) for unit_id, unit in back.data.items()}
    assert got == expected
