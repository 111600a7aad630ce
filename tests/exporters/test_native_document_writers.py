"""The native interchange library's document writers against the ordinary writers: the same
bytes for every document of the writers' tables, for bundled examples and the machine's gettext
catalogues read with the default options (placeholders projected, inline codes added through
the model a user edits), the unit count, the same refusals; and a job the library declines
opens no output at all."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import varnu._native
import varnu.parse
import varnu.parse.write
from varnu.data.structure import BaseStructure, Comment, Data, TranslationStatus
from varnu.exporters.po import export_po
from varnu.exporters.tmx import export_tmx
from varnu.exporters.xliff import export_xliff
from varnu.parsers.interchange import try_native_base_export, try_native_base_po_export

from durability import synced_paths
from real_files import po_text
from test_po_exporter import OBSOLETE_SOURCE, plural
from test_regen_round_trip import catalogue_language, edit_every_translation, installed_catalogues
from test_tmx_xliff_exporters import DOCUMENTS, rich_units, round_trip_units, whole

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
ORDINARY = {"tmx": export_tmx, "xliff": export_xliff, "po": export_po}


def native(document, path, fmt):
    if fmt == "po":
        return try_native_base_po_export(document, path)
    return try_native_base_export(document, path, fmt)


def assert_roads_agree(tmp_path, document, fmt, name="document"):
    ordinary = tmp_path / f"{name}.ordinary.{fmt}"
    written = tmp_path / f"{name}.native.{fmt}"
    ORDINARY[fmt](document, ordinary)
    assert native(document, written, fmt) == len(document.data)
    assert written.read_bytes() == ordinary.read_bytes()
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("." + name)) == []


TABLES = {
    "rich": lambda: DOCUMENTS["rich"](),
    "no target locale": lambda: DOCUMENTS["no target locale"](),
    "empty": lambda: DOCUMENTS["empty"](),
    "round trip": lambda: whole(round_trip_units()),
    "rich, read from po": lambda: whole(rich_units(), extensions={"input_format": "po"}),
    "placeholders": lambda: whole([
        ("c", Data("Hello %s, %d files", target="Hallo %s, %d Dateien", status=TranslationStatus.TRANSLATED)),
        ("b", Data("Hi {name} and {0}", target="Hallo {name} und {0}")),
        ("r", Data("{count} of {count} in ${var} at %1$s", target="{count} von {count}")),
        ("n", Data("nothing to resolve", comments=[Comment("note")])),
    ]),
}


@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
@pytest.mark.parametrize("name", TABLES)
def test_in_memory_documents_of_the_writers_tables(tmp_path, fmt, name):
    assert_roads_agree(tmp_path, TABLES[name](), fmt)


PO_TABLES = {
    "plurals": lambda: BaseStructure(source_locale="en", target_locale="de", data={
        "n[0]": plural("file", "", "Datei", "one", flags="c-format"),
        "mid": Data(source="middle %s", target="Mitte %s"),
        "n[1]": plural("files", "%d files", "%d Dateien", "other", flags="no-wrap"),
    }),
    "fields": lambda: BaseStructure(source_locale="en", target_locale="de", data={
        "menu\x04Open": Data(source="ignored", target="Öffnen"),
        "greeting": Data(source="Hello {name}", target="Hallo {name}", status=TranslationStatus.DRAFT,
                         comments=[Comment(context="t1", extensions={"po_comment_kind": "translator"})],
                         extensions={"flags": "fuzzy, c-format", "references": "src/a.c:10"}),
    }),
    "no locale": lambda: BaseStructure(source_locale="en", target_locale=None,
                                       data={"a": Data(source="a")}),
    "empty": lambda: BaseStructure(source_locale="en", target_locale="de", data={}),
}


@pytest.mark.parametrize("name", PO_TABLES)
def test_in_memory_documents_as_po(tmp_path, name):
    assert_roads_agree(tmp_path, PO_TABLES[name](), "po")


def obsolete_source(tmp_path):
    path = tmp_path / "in.po"
    path.write_text(OBSOLETE_SOURCE, encoding="utf-8")
    return path


READS = {
    "catalog.xlf": lambda tmp: varnu.parse.xliff(str(EXAMPLES / "catalog.xlf"), progress=False),
    "memory.tmx": lambda tmp: varnu.parse.tmx(str(EXAMPLES / "memory.tmx"), progress=False),
    "messages.po": lambda tmp: varnu.parse.po(str(EXAMPLES / "messages.po"), "en", "de", progress=False),
    "obsolete po": lambda tmp: varnu.parse.po(str(obsolete_source(tmp)), "en", "de", progress=False),
}


@pytest.mark.parametrize("with_codes", [False, True], ids=["plain", "with codes"])
@pytest.mark.parametrize("fmt", ["tmx", "xliff", "po"])
@pytest.mark.parametrize("name", READS)
def test_files_read_with_the_defaults_and_edited(tmp_path, name, fmt, with_codes):
    document = READS[name](tmp_path)
    edit_every_translation(document, with_codes)
    if fmt == "po" and document.target_locale is None and document.target_locales:
        pytest.skip("several target locales make a directory of PO files")
    assert_roads_agree(tmp_path, document, fmt)


def test_installed_catalogues(tmp_path):
    catalogues = installed_catalogues()
    if not catalogues:
        pytest.skip("no gettext catalogue installed")
    for index, mo in enumerate(catalogues):
        po = tmp_path / f"cat{index}.po"
        po.write_bytes(po_text(mo))
        document = varnu.parse.po(str(po), "en", catalogue_language(mo), progress=False)
        for with_codes in (False, True):
            if with_codes:
                edit_every_translation(document, True)
            for fmt in ("tmx", "xliff", "po"):
                assert_roads_agree(tmp_path, document, fmt, name=f"cat{index}-{with_codes}")


def test_the_proxy_writes_without_the_ordinary_writer(tmp_path, monkeypatch):
    document = TABLES["placeholders"]()
    expected = {}
    for fmt in ("tmx", "xliff"):
        expected[fmt] = tmp_path / f"expected.{fmt}"
        ORDINARY[fmt](document, expected[fmt])

    def refused(*arguments, **options):
        raise AssertionError("the ordinary writer ran")

    monkeypatch.setattr(varnu.parse.write, "tmx", refused)
    monkeypatch.setattr(varnu.parse.write, "xliff", refused)
    document.export.tmx(tmp_path / "out.tmx")
    document.export.xliff(tmp_path / "out.xliff")
    for fmt in ("tmx", "xliff"):
        assert (tmp_path / f"out.{fmt}").read_bytes() == expected[fmt].read_bytes()


def test_a_refusal_is_the_ordinary_writers_and_leaves_nothing(tmp_path):
    document = whole([("a", Data("a"))], source_locale="")
    with pytest.raises(ValueError) as ordinary:
        export_tmx(document, tmp_path / "a.tmx")
    with pytest.raises(ValueError) as refused:
        try_native_base_export(document, tmp_path / "b.tmx", "tmx")
    assert str(refused.value) == str(ordinary.value)
    assert os.listdir(tmp_path) == []


DECLINED = {
    "another format": lambda path: try_native_base_export(whole([("a", Data("a"))]), path, "csv"),
    "another po mode": lambda path: try_native_base_po_export(whole([("a", Data("a"))]), path, mode="msgid"),
    "po of several locales": lambda path: try_native_base_po_export(
        whole([("a", Data("a"))], target_locale=None, target_locales=("de", "fr")), path),
}


@pytest.mark.parametrize("name", DECLINED)
def test_a_declined_job_opens_no_output(tmp_path, name):
    target = tmp_path / "new" / "out"
    assert DECLINED[name](target) is None
    assert os.listdir(tmp_path) == []


# The files opened by name while a call runs; a hook cannot be removed, so one is added once
# and records only while a list is set.
_OPENED = []


def _record_opens(event, arguments):
    if event == "open" and _OPENED and isinstance(arguments[0], str):
        _OPENED[0].append(os.path.basename(arguments[0]))


def opened_by_name(call):
    if not getattr(opened_by_name, "hooked", False):
        import sys

        sys.addaudithook(_record_opens)
        opened_by_name.hooked = True
    names = []
    _OPENED.append(names)
    try:
        call()
    finally:
        _OPENED.clear()
    return names


ONCE = {
    "tmx": lambda document, path: document.export.tmx(path),
    "xliff": lambda document, path: document.export.xliff(path),
    "po": lambda document, path: try_native_base_po_export(document, path),
}


ONCE_CASES = [("tmx", "rich"), ("tmx", "no target locale"), ("xliff", "rich"), ("xliff", "no target locale"),
              ("po", "rich"), ("po", "placeholders")]


@pytest.mark.parametrize("fmt, name", ONCE_CASES)
def test_the_temporary_output_is_opened_once(tmp_path, fmt, name):
    document = TABLES[name]()
    target = tmp_path / ("out." + fmt)
    opened = opened_by_name(lambda: ONCE[fmt](document, str(target)))
    # Made once, exclusively, and filled through that same descriptor by the body the library runs.
    assert len([name for name in opened if name.startswith(".out.")]) == 1, opened
    ORDINARY[fmt](document, tmp_path / ("ordinary." + fmt))
    assert target.read_bytes() == (tmp_path / ("ordinary." + fmt)).read_bytes()


# The os-level steps of a call on an output's directory: the events the interpreter audits on the
# directory and its entries, and the files and directories synced, with the random part of a
# temporary file's name left out.
_STEPS = []
_AUDITED = frozenset({
    "open", "os.mkdir", "os.rename", "os.chmod", "os.remove", "os.rmdir", "os.listdir", "os.scandir",
    "os.truncate", "tempfile.mkstemp", "shutil.copyfile",
})


def _step_value(value):
    if isinstance(value, str):
        return re.sub(r"(/\.out\.\w+\.)[^/]+(\.tmp)$", r"\1*\2", value)
    return value if value is None or isinstance(value, int) else type(value).__name__


def _record_steps(event, arguments):
    if _STEPS and event in _AUDITED and arguments and isinstance(arguments[0], str):
        directory, steps = _STEPS[0]
        if arguments[0] == directory or os.path.dirname(arguments[0]) == directory:
            steps.append((event, *map(_step_value, arguments)))


def os_steps(call, directory, synced):
    if not getattr(os_steps, "hooked", False):
        sys.addaudithook(_record_steps)
        os_steps.hooked = True
    steps = []
    del synced[:]
    _STEPS.append((directory, steps))
    try:
        call()
    finally:
        _STEPS.clear()
    return steps, [_step_value(path) for path in synced]


STEP_CASES = ONCE_CASES + [("tmx", "rich, read from po"), ("xliff", "rich, read from po")]


@pytest.mark.parametrize("fmt, name", STEP_CASES)
def test_the_native_road_takes_the_os_level_steps_of_the_ordinary_writer(tmp_path, monkeypatch, fmt, name):
    document = TABLES[name]()
    target = str(tmp_path / ("out." + fmt))
    # Both roads replace an existing output, with every module they use loaded.
    ONCE[fmt](document, target)
    synced = synced_paths(monkeypatch)
    native = os_steps(lambda: ONCE[fmt](document, target), str(tmp_path), synced)
    ordinary = os_steps(lambda: ORDINARY[fmt](document, target), str(tmp_path), synced)
    assert native == ordinary
    # The commit's guarantees: the data and the directory's entries were synced.
    assert native[1] == [str(tmp_path / (".out.%s.*.tmp" % fmt)), str(tmp_path)]


# A child whose files cannot grow past a few bytes, as on a full disk, writes a document on the
# ordinary road and then on the native one, and reports how each write failed.
_FULL_DISK = r"""
import json, os, resource, signal, sys
sys.path[:0] = %r
import test_native_document_writers as t
document = t.TABLES[%r]()
fmt, target = %r, %r
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
failures = []
resource.setrlimit(resource.RLIMIT_FSIZE, (64, hard))
try:
    for write in (t.ORDINARY[fmt], t.ONCE[fmt]):
        try:
            write(document, target)
            failures.append(None)
        except OSError as error:
            failures.append([error.errno, error.filename, str(error), os.listdir(os.path.dirname(target))])
finally:
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
print(json.dumps(failures))
"""


@pytest.mark.parametrize("fmt, name", [("tmx", "rich"), ("tmx", "rich, read from po"), ("xliff", "rich"),
                                       ("xliff", "rich, read from po")])
def test_a_failed_write_names_the_target_on_both_roads(tmp_path, fmt, name):
    here = Path(__file__).resolve().parent
    paths = [str(here), str(here.parent), str(here.parents[1] / "python")]
    target = str(tmp_path / ("out." + fmt))
    child = subprocess.run(
        [sys.executable, "-c", _FULL_DISK % (paths, name, fmt, target)], capture_output=True, text=True,
        env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"), check=True,
    )
    ordinary, native = json.loads(child.stdout)
    # The file the caller named, never the hidden temporary file beside it; nothing is left.
    assert ordinary is not None and ordinary[1] == target and ordinary[3] == []
    assert native == ordinary


LIBRARY = {
    "tmx": lambda document, temporary: varnu._native.export_base_interchange(document, temporary, "tmx"),
    "xliff": lambda document, temporary: varnu._native.export_base_interchange(document, temporary, "xliff"),
    "po": lambda document, temporary: varnu._native.export_base_po(document, temporary, "auto"),
}


@pytest.mark.parametrize("fmt, name", ONCE_CASES)
def test_the_library_called_directly_fills_the_temporary_file_itself(tmp_path, fmt, name):
    document = TABLES[name]()
    temporary = tmp_path / ".out.tmp"
    temporary.write_bytes(b"")
    assert LIBRARY[fmt](document, str(temporary)) == len(document.data)
    ORDINARY[fmt](document, tmp_path / ("ordinary." + fmt))
    assert temporary.read_bytes() == (tmp_path / ("ordinary." + fmt)).read_bytes()
