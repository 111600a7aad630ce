"""Rows straight from a file, through its format's streaming import."""

import pathlib

import pytest

from import_files import csv_file, native_readers, po_file, tmx_file  # noqa: F401
from varnu import importers
from varnu.data.dict_projection import iter_file_rows
from varnu.data.interchange_types import DictField, StringMode

FIELDS = (DictField.UNIT_ID, DictField.SOURCE, DictField.TARGET, DictField.TARGET_LANGUAGE)


def rows(path, target_language="de", source_language="en", domain="", **options):
    return list(iter_file_rows(path, source_language, target_language, domain, FIELDS, StringMode.SANITIZED,
                               **options))


@pytest.mark.parametrize(
    "make, target_language, expected",
    [
        (tmx_file, "de", [("a", "Hallo {name}"), ("b", "Tschüss")]),
        (tmx_file, "fr", []),
        (csv_file, "de", [("k1", "Hallo"), ("k2", "Tschüss")]),
        (csv_file, "fr", [("k1", "Bonjour"), ("k2", "Salut")]),
        (po_file, "de", [("Hello {name}", "Hallo {name}"), ("Bye", "Tschüss")]),
    ],
)
def test_rows_of_a_file(tmp_path, native_readers, make, target_language, expected):
    found = rows(pathlib.Path(make(tmp_path)), target_language)
    assert [(row["unit_id"], row["target"]) for row in found] == expected
    assert all(row["target_language"] == target_language for row in found)
    assert all(reader.was_closed for reader in native_readers)


@pytest.mark.parametrize(
    "make, source_language, target_language, domain, expected",
    [
        (tmx_file, "en", "de", "", ("stream_tmx", (), dict(source_language="en", target_language=None, domain=None))),
        (tmx_file, "", "de", "legal", ("stream_tmx", (), dict(source_language=None, target_language=None,
                                                              domain="legal"))),
        (csv_file, "en", "", "", ("stream_csv", ("en", None), {})),
        (csv_file, "en", "de", "", ("stream_csv", ("en", "de"), {})),
    ],
)
def test_the_streaming_import_each_format_is_opened_with(tmp_path, monkeypatch, make, source_language,
                                                         target_language, domain, expected):
    calls = []
    name = expected[0]
    real = getattr(importers, name)

    def recording(path, *args, **kwargs):
        calls.append((name, args, {k: v for k, v in kwargs.items() if k not in (
            "runtime_placeholders", "inline_placeholders", "placeholder_syntaxes")}))
        return real(path, *args, **kwargs)

    monkeypatch.setattr(importers, name, recording)
    rows(make(tmp_path), target_language, source_language, domain)
    assert calls == [expected]


def test_nothing_is_opened_before_the_first_row(tmp_path, native_readers):
    missing = tmp_path / "missing.tmx"
    sequence = iter_file_rows(str(missing), "en", "de", "", FIELDS, StringMode.SANITIZED)
    with pytest.raises(ValueError, match="^Could not detect input format for file: .*missing.tmx$"):
        next(sequence)
    unread = iter_file_rows(tmx_file(tmp_path), "en", "de", "", FIELDS, StringMode.SANITIZED)
    unread.close()
    assert native_readers == []


def test_closing_after_the_first_row_closes_the_import(tmp_path, native_readers):
    sequence = iter_file_rows(tmx_file(tmp_path), "en", "de", "", FIELDS, StringMode.SANITIZED)
    next(sequence)
    sequence.close()
    assert native_readers and all(reader.was_closed for reader in native_readers)


@pytest.mark.parametrize(
    "arguments, options",
    [
        (("x.tmx", "en", "de", "", list(FIELDS), StringMode.SANITIZED), {}),
        (("x.tmx", "en", "de", "", FIELDS, "sanitized"), {}),
        (("x.tmx", "en", None, "", FIELDS, StringMode.SANITIZED), {}),
        (("x.tmx", "en", "de", "", FIELDS, StringMode.SANITIZED), dict(runtime_placeholders=1)),
    ],
)
def test_argument_types(arguments, options):
    with pytest.raises(TypeError, match=" object expected; got "):
        iter_file_rows(*arguments, **options)
