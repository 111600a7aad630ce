"""Small input files of every format the pipeline reads, and a recorder of the native readers that
the pipeline opens (imported by the test modules of this folder)."""

import json
import subprocess

import pytest

import varnu._interchange_native as native_library
from varnu.data.structure import BaseStructure, Data
from varnu.exporters.varnu import _export_varnu


def tmx_file(tmp_path, units=(("a", "Hello {name}", "Hallo {name}"), ("b", "Bye", "Tschüss")),
             name="memory.tmx", tail="</body></tmx>"):
    body = "".join(
        f'<tu tuid="{unit_id}"><tuv xml:lang="en"><seg>{source}</seg></tuv>'
        f'<tuv xml:lang="de"><seg>{target}</seg></tuv></tu>'
        for unit_id, source, target in units
    )
    path = tmp_path / name
    path.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4">'
        '<header srclang="en" creationtool="t" o-tmf="x" adminlang="en" datatype="plaintext" '
        'segtype="sentence" creationtoolversion="1"/>'
        f"<body>{body}{tail}",
        encoding="utf-8",
    )
    return str(path)


def po_file(tmp_path, entries=(("Hello {name}", "Hallo {name}"), ("Bye", "Tschüss")), name="de.po",
            language="de"):
    text = (
        'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
        f'"Language: {language}\\n"\n\n'
    )
    text += "".join(f'msgid "{source}"\nmsgstr "{target}"\n\n' for source, target in entries)
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


def varnu_file(tmp_path, input_format="tmx", name="doc.varnu"):
    document = BaseStructure(
        source_locale="en",
        target_locale="de",
        data={"a": Data(source="Hello {name}", target="Hallo"), "b": Data(source="Bye")},
        extensions={"input_format": input_format},
    )
    path = tmp_path / name
    _export_varnu(document, path, None)
    return str(path)


def varnu_json_file(tmp_path, name="doc.json"):
    path = tmp_path / name
    path.write_text(json.dumps({
        "source_locale": "en",
        "target_locale": "de",
        "extensions": {"input_format": "tmx"},
        "data": {"a": {"source": "Hello {name}", "target": "Hallo"}, "b": {"source": "Bye"}},
    }), encoding="utf-8")
    return str(path)


def json_i18n_file(tmp_path, name="en.json"):
    path = tmp_path / name
    path.write_text(json.dumps({"greet": {"hi": "Hello {name}"}, "bye": "Bye"}), encoding="utf-8")
    return str(path)


def real_po_file(tmp_path, name="adduser"):
    """A real catalogue of the system, turned back into PO text."""
    mo = f"/usr/share/locale/de/LC_MESSAGES/{name}.mo"
    path = tmp_path / f"{name}.po"
    try:
        text = subprocess.run(["msgunfmt", mo], check=True, capture_output=True).stdout
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("no installed catalogue to read")
    path.write_bytes(text)
    return str(path)


class _Recorded:
    """Delegates to a native reader and remembers it, so a test can ask whether it was closed."""

    def __init__(self, reader):
        self._reader = reader
        self.was_closed = False

    def close(self):
        self.was_closed = True
        return self._reader.close()

    def __getattr__(self, name):
        return getattr(self._reader, name)


@pytest.fixture
def native_readers(monkeypatch):
    """Every native reader opened during the test (interchange, PO and line-format readers)."""
    opened = []

    def recording(cls):
        def open_reader(*args, **kwargs):
            reader = _Recorded(cls(*args, **kwargs))
            opened.append(reader)
            return reader

        return open_reader

    for name in ("Reader", "PoReader", "VarnuReader"):
        monkeypatch.setattr(native_library, name, recording(getattr(native_library, name)))
    return opened


def xliff_file(tmp_path, locales=("de", "fr"), name="app.xlf"):
    """One file element per target locale, each holding the same two units."""
    files = "".join(
        f'<file original="app" source-language="en" target-language="{locale}" datatype="plaintext"><body>'
        f'<trans-unit id="open"><source>Open</source><target>Open-{locale}</target></trans-unit>'
        f'<trans-unit id="save"><source>Save {{name}}</source><target>Save-{locale}</target></trans-unit>'
        "</body></file>"
        for locale in locales
    )
    path = tmp_path / name
    path.write_text(
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">{files}</xliff>',
        encoding="utf-8",
    )
    return str(path)


TABLE = [["id", "en", "de", "fr"], ["k1", "Hello {name}", "Hallo", "Bonjour"], ["k2", "Bye", "Tschüss", "Salut"]]


def csv_file(tmp_path, rows=TABLE, name="strings.csv"):
    import csv

    path = tmp_path / name
    with open(path, "w", encoding="utf-8", newline="") as handle:
        csv.writer(handle).writerows(rows)
    return str(path)


def xlsx_file(tmp_path, rows=TABLE, name="strings.xlsx"):
    import openpyxl

    workbook = openpyxl.Workbook()
    for row in rows:
        workbook.active.append(row)
    path = tmp_path / name
    workbook.save(path)
    return str(path)
