"""Office errors, result records and options: the family's branches, defaults, type checks,
immutability and value semantics."""

import dataclasses
import pickle

import pytest

from varnu.office import errors
from varnu.office.models import OfficeExportResult, OfficeRuntimeInfo, OfficeWarning
from varnu.office.options import (
    ExtraTranslationPolicy,
    MissingTranslationPolicy,
    OfficeExportOptions,
    OfficeImportOptions,
    OfficeValidationMode,
    TagMismatchPolicy,
)


@pytest.mark.parametrize("cls, bases", [
    (errors.OfficeProtocolVersionError, (errors.OfficeProtocolError, errors.OfficeError)),
    (errors.OfficeUnsupportedPackageError, (errors.OfficePackageError, errors.OfficeError)),
    (errors.OfficeTimeoutError, (errors.OfficeError,)),
    (errors.OfficeWorkerError, (errors.OfficeError,)),
])
def test_each_error_belongs_to_its_branch_only(cls, bases):
    assert all(issubclass(cls, base) for base in bases)
    others = {getattr(errors, name) for name in errors.__all__} - set(bases) - {cls}
    assert not [other for other in others if issubclass(cls, other)]
    assert issubclass(errors.OfficeError, Exception)


def test_an_error_reads_as_its_message():
    assert str(errors.OfficeWorkerError("Office worker stdout is unavailable")) == \
        "Office worker stdout is unavailable"


def test_records_take_their_defaults_and_refuse_other_types():
    first, second = OfficeWarning("office.extra_translation", "no unit"), OfficeWarning("c", "m")
    assert (first.unit_id, first.part, first.extensions) == (None, None, {})
    assert first.extensions is not second.extensions
    result = OfficeExportResult("out.docx", 3)
    assert (result.warnings, result.source_fingerprint, result.output_bytes) == ((), "", 0)
    info = OfficeRuntimeInfo("1.0", 1, 0)
    assert (info.rid, info.build_commit, info.openxml_sdk_version, info.sha256) == ("",) * 4
    with pytest.raises(TypeError, match="tuple object expected; got list"):
        OfficeExportResult("out.docx", 1, [first])
    with pytest.raises(TypeError, match="str object expected; got int"):
        OfficeWarning(1, "m")
    assert OfficeExportResult(None, 0).output_path is None


def test_records_compare_and_hash_by_their_fields():
    assert OfficeExportResult("a", 1) == OfficeExportResult("a", 1)
    assert OfficeExportResult("a", 1) != OfficeWarning("a", "1")
    assert hash(OfficeRuntimeInfo("1", 1, 0)) == hash(OfficeRuntimeInfo("1", 1, 0))
    assert hash(OfficeExportResult("a", 1))
    with pytest.raises(TypeError):
        hash(OfficeWarning("c", "m"))
    with pytest.raises(TypeError):
        hash(OfficeExportResult("a", 1, (OfficeWarning("c", "m"),)))
    assert repr(OfficeWarning("c", "m", part="word/document.xml")) == \
        "OfficeWarning(code='c', message='m', unit_id=None, part='word/document.xml', extensions={})"
    info = OfficeRuntimeInfo("1", 1, 0)
    with pytest.raises(AttributeError):
        info.sha256 = "x"
    with pytest.raises(AttributeError):
        del info.rid
    assert info.sha256 == "" and info.rid == ""


def test_options_carry_every_default():
    options = OfficeImportOptions()
    assert options == OfficeImportOptions()
    assert options.max_compression_ratio == 100.0 and type(options.max_compression_ratio) is float
    assert options.max_uncompressed_bytes == 4294967296
    assert (options.timeout_seconds, options.startup_timeout_seconds, options.idle_timeout_seconds) == \
        (120.0, 10.0, 30.0)
    assert (options.max_frame_bytes, options.max_unit_bytes, options.max_zip_entries,
            options.max_compressed_bytes, options.max_text_unit_chars) == \
        (16777216, 8388608, 10000, 1073741824, 1000000)
    assert options.validation_mode is OfficeValidationMode.BASIC
    switches = [name for name in OfficeImportOptions._fields if name.startswith("include_")]
    assert len(switches) == 15 and all(getattr(options, name) is True for name in switches)
    export = OfficeExportOptions()
    assert [getattr(export, name) for name in OfficeImportOptions._fields] == \
        [getattr(options, name) for name in OfficeImportOptions._fields]
    assert (export.missing_translation_policy, export.extra_translation_policy, export.tag_mismatch_policy,
            export.max_translation_units, export.max_translation_bytes) == \
        (MissingTranslationPolicy.PRESERVE, ExtraTranslationPolicy.WARN, TagMismatchPolicy.ERROR,
         1000000, 1073741824)
    assert isinstance(export, OfficeImportOptions) and export != options


@pytest.mark.parametrize("keywords, message", [
    ({"validation_mode": "off"}, "varnu.office.options.OfficeValidationMode object expected; got str"),
    ({"include_slides": 1}, "bool object expected; got int"),
    ({"max_zip_entries": 1.0}, "int object expected; got float"),
    ({"timeout_seconds": "5"}, "float object expected; got str"),
])
def test_options_refuse_other_types(keywords, message):
    with pytest.raises(TypeError, match=message):
        OfficeImportOptions(**keywords)


def test_options_convert_numbers_and_test_no_ranges():
    assert OfficeImportOptions(timeout_seconds=5).timeout_seconds == 5.0
    assert OfficeImportOptions(5).timeout_seconds == 5.0
    assert OfficeImportOptions(validation_mode=OfficeValidationMode.OFF).validation_mode == "off"
    assert OfficeExportOptions(max_translation_units=0).max_translation_units == 0
    assert OfficeExportOptions(tag_mismatch_policy=TagMismatchPolicy.WARN) != OfficeExportOptions()
    with pytest.raises(TypeError):
        OfficeImportOptions(**{"missing_translation_policy": MissingTranslationPolicy.WARN})


def test_options_are_immutable_values():
    options = OfficeExportOptions(max_zip_entries=7)
    with pytest.raises(dataclasses.FrozenInstanceError):
        options.timeout_seconds = 1.0
    with pytest.raises(AttributeError):
        del options.max_zip_entries
    assert options.timeout_seconds == 120.0
    assert {options: 1}[OfficeExportOptions(max_zip_entries=7)] == 1
    assert pickle.loads(pickle.dumps(options)) == options
    assert repr(OfficeImportOptions()).startswith("OfficeImportOptions(timeout_seconds=120.0, ")


def test_the_office_entries_reach_the_backend_and_the_package_gathers_the_surface(monkeypatch):
    monkeypatch.setenv("VARNU_OFFICE_BACKEND", "inprocess")  # the reader's own error type
    import varnu.importers as im
    import varnu.office as office
    from varnu.office import backend

    # Not a ZIP archive: the package error, from the backend, no longer a missing backend.
    from varnu.office import OfficePackageError

    message = r"^Office package is not a readable ZIP archive: the given bytes \(Not a zip archive\)$"
    with pytest.raises(OfficePackageError, match=message):
        im.import_docx(b"PK", "en", progress=False)
    with pytest.raises(OfficePackageError, match=message):
        list(im.stream_pptx(b"PK", "en", options=OfficeImportOptions()).items)
    assert office.__all__ == sorted(office.__all__)
    assert office.import_docx is backend.import_docx and office.OfficeImportOptions is OfficeImportOptions