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
        ("#, " + ",".join(["f"] * 65537) + '\nmsgid "a"\n', "in.po", "PO entry exceeds the 65536-flag limit"),
        ('msgid "' + "a" * 1048577 + '"\n', "in.po", "PO physical line exceeds the 1048576-byte content limit"),
        ('msgid "a"\nmsgstr[99999999999999999999] "b"\n', "in.po",
         "PO plural index 99999999999999999999 exceeds 9223372036854775807"),
        ('msgid "a"\rmsgstr "b"\n', UNDECODABLE,
         "PO file has a carriage return without a line feed at line 1 of PATH; only LF and CR LF line ends are read"),
        (b'msgid "\xff"\n', UNDECODABLE, "PO file is not valid UTF-8 at line 1 of PATH; only UTF-8 PO files are read"),
        ('msgid "a"\nmsgstr x\u00e9\n', UNDECODABLE, "Invalid PO string literal: 'x\u00e9'"),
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
    from varnu._native import CsvRecordReader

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
