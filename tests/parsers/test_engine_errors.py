"""Engine errors as callers see them: the exception class, the exact message and, for a file that
cannot be read, the file name the OSError carries. One table of hostile inputs per engine."""

import errno
import os

import pytest

from varnu.parsers.interchange import open_native_reader
from varnu.parsers.po.stream import iter_po_entries

# A name whose bytes are not UTF-8: messages and OSErrors show it as the file system decodes it.
UNDECODABLE = os.fsdecode(b"caf\xe9.po")


# Files that cannot be read: (path maker, exception class, errno).
UNREADABLE = pytest.mark.parametrize(
    ("make", "error", "code"),
    [
        (lambda tmp_path: str(tmp_path / "missing"), FileNotFoundError, errno.ENOENT),
        (lambda tmp_path: str(tmp_path), IsADirectoryError, errno.EISDIR),
        (lambda tmp_path: str(tmp_path / UNDECODABLE), FileNotFoundError, errno.ENOENT),
    ],
    ids=["missing", "directory", "undecodable-name"],
)


def written(tmp_path, content, name):
    path = tmp_path / name
    path.write_bytes(content if isinstance(content, bytes) else content.encode("utf-8"))
    return str(path)


@pytest.mark.parametrize(
    ("content", "name", "message"),
    [
        ('msgid "\\777"\n', "in.po", "PO escape \\777 exceeds one byte at line 1 of PATH"),
        ('msgid "\\x1234567890abcdef"\n', "in.po", "PO escape \\x1234567890... exceeds one byte at line 1 of PATH"),
        ("#, " + ",".join(["f"] * 65537) + '\nmsgid "a"\n', "in.po", "PO entry exceeds the 65536-flag limit at line 1 of PATH"),
        ('msgid "' + "a" * 1048577 + '"\n', "in.po", "PO physical line exceeds the 1048576-byte content limit at line 1 of PATH"),
        ('msgid "a"\nmsgstr[99999999999999999999] "b"\n', "in.po",
         "PO plural index 99999999999999999999 exceeds 9223372036854775807 at line 2 of PATH"),
        ('msgid "a"\rmsgstr "b"\n', UNDECODABLE,
         "PO file has a carriage return without a line feed at line 1 of PATH; only LF and CR LF line ends are read"),
        (b'msgid "\xff"\n', UNDECODABLE, "PO file is not valid UTF-8 at line 1 of PATH; only UTF-8 PO files are read"),
        ('msgid "a"\nmsgstr x\u00e9\n', UNDECODABLE, "Invalid PO string literal: 'x\u00e9' at line 2 of PATH"),
    ],
    ids=["octal-escape", "long-hex-escape", "flags", "long-line", "plural-index", "cr-undecodable-name",
         "latin-1-undecodable-name", "literal-undecodable-name"],
)
def test_po_faults_name_the_file_and_line(tmp_path, content, name, message):
    path = written(tmp_path, content, name)
    with pytest.raises(ValueError) as caught:
        list(iter_po_entries(path))
    assert type(caught.value) is ValueError
    assert str(caught.value).replace(path, "PATH") == message


@UNREADABLE
def test_po_files_that_cannot_be_read_raise_os_errors_naming_them(tmp_path, make, error, code):
    path = make(tmp_path)
    with pytest.raises(error) as caught:
        list(iter_po_entries(path))
    assert caught.value.errno == code
    assert caught.value.filename == path
    assert str(caught.value) == f"[Errno {code}] {os.strerror(code)}: {path!r}"


def read_all(path, format_name, mode="full"):
    reader = open_native_reader(path, format_name, mode=mode)
    try:
        while reader.read_batch(8):
            pass
    finally:
        reader.close()


@pytest.mark.parametrize(
    ("format_name", "content", "mode", "message"),
    [
        ("tmx", "<html/>", "full", "TMX file 'PATH' is not a TMX file: its root element is <html>"),
        ("tmx", "<!-- only -->", "full", "TMX file 'PATH' cannot be read: line 1: "),
        ("tmx", "<tmx>\n<body>\n<tu><tuv", "full", "TMX file 'PATH' cannot be read: line 3: "),
        ("tmx", "<tmx/>", "fast", "Unknown TMX parse mode: fast"),
        ("tmx", "<tmx><body>" + "<hi>" * 300 + "</body></tmx>", "full", "TMX file 'PATH' cannot be read: line 1: "),
        ("xliff", "<html/>", "full", "XLIFF file 'PATH' is not an XLIFF file: its root element is <html>"),
        ("xliff", '<xliff version="1.2">\n<file><body><trans-unit><source', "full",
         "XLIFF file 'PATH' cannot be read: line 2: "),
        ("xliff", "<!DOCTYPE xliff [<!ENTITY e 'x'>]>\n<xliff/>", "full", "XLIFF file 'PATH' cannot be read: line "),
    ],
    ids=["tmx-foreign-root", "tmx-no-root", "tmx-cut-short", "tmx-mode", "tmx-deep", "xliff-foreign-root",
         "xliff-cut-short", "xliff-entities"],
)
def test_interchange_faults_name_the_file_and_line(tmp_path, format_name, content, mode, message):
    path = written(tmp_path, content, "in." + format_name)
    with pytest.raises(ValueError) as caught:
        read_all(path, format_name, mode)
    assert type(caught.value) is ValueError
    assert str(caught.value).replace(path, "PATH").startswith(message)


@pytest.mark.parametrize("format_name", ["tmx", "xliff"])
@UNREADABLE
def test_interchange_files_that_cannot_be_read_raise_os_errors_naming_them(tmp_path, format_name, make, error, code):
    path = make(tmp_path)
    with pytest.raises(error) as caught:
        read_all(path, format_name)
    assert caught.value.errno == code
    assert caught.value.filename == path


def test_a_closed_interchange_reader_refuses_to_read(tmp_path):
    reader = open_native_reader(written(tmp_path, "<tmx><body/></tmx>", "in.tmx"), "tmx")
    reader.close()
    with pytest.raises(RuntimeError, match="^read_batch on a closed reader$"):
        reader.read_batch(1)


def csv_rows(path):
    from varnu._interchange_native import CsvRecordReader

    reader = CsvRecordReader(path)
    while reader.read(64):
        pass


def first_start_element(path):
    from varnu._native import xml_first_start_element

    return xml_first_start_element(os.fsencode(path))


@pytest.mark.parametrize("read", [csv_rows, first_start_element], ids=["csv", "xml-probe"])
@UNREADABLE
def test_byte_inputs_that_cannot_be_read_raise_os_errors_naming_them(tmp_path, read, make, error, code):
    path = make(tmp_path)
    with pytest.raises(error) as caught:
        read(path)
    assert caught.value.errno == code
    assert caught.value.filename == path


def test_an_unclosed_csv_quote_quotes_an_undecodable_name_as_the_host_does(tmp_path):
    path = written(tmp_path, b'a\n"open\n', os.fsdecode(b"t\xe9.csv"))
    with pytest.raises(ValueError) as caught:
        csv_rows(path)
    assert type(caught.value) is ValueError
    assert str(caught.value) == "quoted field is never closed (CSV file %r, line 2)" % path


# -- packages ------------------------------------------------------------------------------------


def zip_bytes(members):
    import io
    import zipfile

    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return buffer.getvalue()


WORKBOOK_RELS = (
    '<Relationships><Relationship Id="r1" Type="x/officeDocument" Target="xl/workbook.xml"/>'
    "</Relationships>"
)


def zip_names(path):
    from varnu._native import ZipArchive

    with ZipArchive(path=path) as archive:
        return archive.names()


def workbook_sheets(path):
    from varnu._interchange_native import XlsxWorkbook

    with XlsxWorkbook(path) as workbook:
        return workbook.sheet_names()


def workbook_rows(name):
    def read(path):
        from varnu._interchange_native import XlsxWorkbook

        with XlsxWorkbook(path) as workbook:
            rows = workbook.rows(name)
            while rows.read(64)[0]:
                pass

    return read


@pytest.mark.parametrize("read", [zip_names, workbook_sheets], ids=["zip", "xlsx"])
@UNREADABLE
def test_packages_that_cannot_be_read_raise_os_errors_naming_them(tmp_path, read, make, error, code):
    path = make(tmp_path)
    with pytest.raises(error) as caught:
        read(path)
    assert caught.value.errno == code
    assert caught.value.filename == path
    assert str(caught.value) == f"[Errno {code}] {os.strerror(code)}: {path!r}"


@pytest.mark.parametrize(
    ("read", "content", "error", "message"),
    [
        (zip_names, b"", "BadZipArchive", "File is not a zip file"),
        (zip_names, b"PK\x03\x04 broken", "BadZipArchive", "cannot open PATH: Not a zip archive"),
        (workbook_sheets, b"", "BadZipArchive", "File is not a zip file"),
        (workbook_sheets, b"not a package at all", "BadZipArchive", "cannot open PATH: Not a zip archive"),
        (workbook_sheets, zip_bytes({"a.txt": b"a"}), ValueError,
         "XLSX package has no workbook part xl/workbook.xml"),
        (workbook_sheets, zip_bytes({"_rels/.rels": WORKBOOK_RELS, "xl/workbook.xml": "<workbook><sheets>"}),
         ValueError, "XLSX part xl/workbook.xml is not well-formed XML: "),
        (workbook_sheets, zip_bytes({"xl/workbook.xml": "<!DOCTYPE w><workbook/>"}), ValueError,
         "XLSX part xl/workbook.xml declares a document type, which is refused"),
        (workbook_sheets, zip_bytes({"xl/workbook.xml": "<workbook " + " ".join(
            "a%d='v'" % i for i in range(3000)) + "/>"}), ValueError,
         "XLSX part xl/workbook.xml of 'PATH' cannot be read: line 1: "),
        (workbook_rows("Absent"), zip_bytes({"xl/workbook.xml": "<workbook/>"}), KeyError,
         "'Worksheet Absent does not exist.'"),
        (workbook_rows("S"), zip_bytes({"xl/workbook.xml": '<workbook><sheets><sheet name="S"/></sheets></workbook>'}),
         ValueError, "XLSX sheet S has no worksheet part"),
    ],
    ids=["zip-empty", "zip-garbage", "xlsx-empty", "xlsx-garbage", "xlsx-no-workbook", "xlsx-cut-short",
         "xlsx-doctype", "xlsx-attributes", "xlsx-no-sheet", "xlsx-no-sheet-part"],
)
def test_package_faults_keep_their_class_and_message(tmp_path, read, content, error, message):
    from varnu import _native

    error = getattr(_native, error) if isinstance(error, str) else error
    path = written(tmp_path, content, "bo\u00eete.xlsx")
    with pytest.raises(Exception) as caught:
        read(path)
    assert type(caught.value) is error
    assert str(caught.value).replace(path, "PATH").startswith(message)


@pytest.mark.parametrize("read", [zip_names, workbook_sheets], ids=["zip", "xlsx"])
def test_a_package_that_is_no_archive_names_an_undecodable_file_as_the_host_does(tmp_path, read):
    from varnu._native import BadZipArchive

    path = written(tmp_path, b"not a package at all", os.fsdecode(b"bo\xefte.xlsx"))
    with pytest.raises(BadZipArchive) as caught:
        read(path)
    assert str(caught.value) == "cannot open %s: Not a zip archive" % path


def test_zip_faults_in_memory_and_after_closing_are_bad_archives():
    from varnu._native import BadZipArchive, ZipArchive

    for data, message in [(b"", "File is not a zip file"), (b"PK\x03\x04 broken", "cannot read ZIP buffer: ")]:
        with pytest.raises(BadZipArchive) as caught:
            ZipArchive(data=data)
        assert str(caught.value).startswith(message)
    archive = ZipArchive(data=zip_bytes({"a": b"a"}))
    archive.close()
    with pytest.raises(BadZipArchive, match="^archive is closed$"):
        archive.names()


def test_a_missing_zip_member_is_a_key_error():
    from varnu._native import ZipArchive

    with ZipArchive(data=zip_bytes({"a": b"a"})) as archive:
        with pytest.raises(KeyError) as caught:
            archive.read("b\u00e9", 1)
    assert str(caught.value) == "\"There is no item named 'b\u00e9' in the archive\""


# -- HTML ----------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("page", "message"),
    [
        (b"<p><a " + b" ".join(b"a%d=v" % i for i in range(3000)) + b">x</a></p>",
         "HTML file 'caf\u00e9.html' cannot be read: line 1: a start tag has more than 2048 attributes"),
        (b"<p>\n\n<a " + b" ".join(b"a%d=v" % i for i in range(3000)) + b">x</a></p>",
         "HTML file 'caf\u00e9.html' cannot be read: line 3: a start tag has more than 2048 attributes"),
        (b"<p>" + b"x" * 10_000_001 + b"</p>", "HTML parser stopped before the end of the page: "),
    ],
    ids=["attributes", "attributes-line", "stopped"],
)
def test_html_refusals_keep_their_message_and_end_the_walk(page, message):
    from varnu._interchange_native import HtmlPageWalk

    walk = HtmlPageWalk("HTML file 'caf\u00e9.html'")
    with pytest.raises(ValueError) as caught:
        walk.feed(page, True)
    assert type(caught.value) is ValueError
    assert str(caught.value).startswith(message)
    with pytest.raises(RuntimeError, match="^HTML page walk has ended$"):
        walk.feed(b"<p>x</p>", True)


# -- JSON resource files -------------------------------------------------------------------------


def json_leaves(path):
    from varnu._interchange_native import JsonI18nLeaves

    leaves = JsonI18nLeaves(path)
    while leaves.read_batch(8):
        pass


def json_roots(path):
    from varnu._interchange_native import json_i18n_inspect_roots

    json_i18n_inspect_roots(path, ["en"])


def json_index_targets(path):
    from varnu._interchange_native import JsonI18nIndex

    JsonI18nIndex(os.path.dirname(path)).add_target_file("de", path)


@pytest.mark.parametrize(
    ("read", "content", "error", "message", "doc"),
    [
        (json_leaves, b"[1]", TypeError, "Expected JSON object at translation root", None),
        (json_leaves, b'{"a": }', "JSONDecodeError",
         "Unexpected JSON character '}' at character offset 6: line 1 column 7 (char 6)", '{"a": }'),
        (json_leaves, b'{"a": "\\q"}', "JSONDecodeError", "Invalid \\escape: line 1 column 2 (char 1)", '"\\q"'),
        (json_leaves, b'{"a": "\xff"}', UnicodeDecodeError,
         "'utf-8' codec can't decode byte 0xff in position 7: invalid start byte (JSON file 'PATH', line 1)", None),
        (json_roots, b'{"en": {"a": }', "JSONDecodeError",
         "Unexpected JSON character '}' at character offset 13: line 1 column 14 (char 13)", '{"en": {"a": }'),
        (json_index_targets, b'{"a": }', "JSONDecodeError",
         "Unexpected JSON character '}' at character offset 6: line 1 column 7 (char 6)", '{"a": }'),
        (json_index_targets, b'{"a": "\\q"}', "JSONDecodeError", "Invalid \\escape: line 1 column 2 (char 1)",
         '"\\q"'),
    ],
    ids=["leaves-root", "leaves-syntax", "leaves-escape", "leaves-utf-8", "roots-syntax", "index-syntax",
         "index-escape"],
)
def test_json_resource_faults_keep_their_class_message_and_document(tmp_path, read, content, error, message, doc):
    import json

    error = json.JSONDecodeError if error == "JSONDecodeError" else error
    path = written(tmp_path, content, "in.json")
    with pytest.raises(Exception) as caught:
        read(path)
    assert type(caught.value) is error
    assert str(caught.value).replace(path, "PATH") == message
    if doc is not None:
        assert caught.value.doc == doc


@pytest.mark.parametrize("read", [json_leaves, json_roots, json_index_targets], ids=["leaves", "roots", "index"])
@UNREADABLE
def test_json_files_that_cannot_be_read_raise_os_errors_naming_them(tmp_path, read, make, error, code):
    path = make(tmp_path)
    if read is json_index_targets and code == errno.EISDIR:
        path = os.path.join(path, "sub")
        os.mkdir(path)
    with pytest.raises(error) as caught:
        read(path)
    assert caught.value.errno == code
    assert caught.value.filename == path


def test_a_json_index_the_database_refuses_is_an_operational_error(tmp_path):
    import sqlite3

    from varnu._interchange_native import JsonI18nIndex

    # The index makes its own directory; SQLite refuses a database path longer than it can open.
    deep = os.path.join(tmp_path, *["d" * 100] * 5)
    os.makedirs(deep)
    with pytest.raises(sqlite3.OperationalError, match="^unable to open database file$") as caught:
        JsonI18nIndex(deep)
    assert type(caught.value) is sqlite3.OperationalError
    assert os.listdir(deep) == []
