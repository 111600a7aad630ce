"""Small real-looking files of every format the library reads, each with a unit holding a
placeholder, one with inline codes, one never translated and one left alone, and how each is read
and written (the roads' tests share them)."""

import copy
import json
import shutil
import zipfile
from pathlib import Path

import varnu.export
from varnu.data.structure import BaseStructure, Data

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"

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

    def one_locale(self, locale):
        """The format as a document split to ``locale`` holds it: one target, one file."""
        single = copy.copy(self)
        single.locale, single.locales, single.conversions = None, (locale,), ()
        if self.options == "many":
            single.options = "one"
        return single


JSON_I18N_ONE = dict(source_locale="en", target_locale="de")


def json_i18n_options(directory, many):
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
