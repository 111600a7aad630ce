"""Writing translated DOCX and PPTX packages: the export entry, the export driver, per-locale
outputs and the translation spool.

The package itself is written by the C++ Office engine (the same code the `varnu-office` worker
runs): every member of the source is carried over under its own record, and only the
text-bearing parts into which a translation went are serialised again. Here the orchestration
stays: which text of a unit is its translation, the temporary file beside the output, the
re-check of the written package, and the move into place or the copy into a sink.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import tempfile
from pathlib import Path

from varnu._typecheck import check_bool, check_str, check_str_or_none, qualified_name, type_error, union
from varnu.data.structure import BaseStructure, Data, StreamingStructure
from varnu.data.targets import StreamingTargetSplit, select_target
from varnu.export_projection import prepare_export_document
from varnu.exporters._write import NativeWriter, close_items, items_of, run_writer
from varnu._spool import SpoolDirectory
from varnu.io.atomic import _committed_mode, commit_native_path, raise_if_cancelled
from varnu.io.filenames import (
    FILENAME_COLLISION,
    FILENAME_TOO_LONG,
    RESERVED_LOCALE,
    TOO_MANY_OUTPUTS,
    LocaleFilenameError,
    locale_output_names,
)
from varnu.office.errors import OfficeReinsertionError, OfficeValidationError
from varnu.office.models import OfficeExportResult, OfficeWarning
from varnu.office.options import OfficeExportOptions, OfficeValidationMode
from varnu.office.process import _validate_translation_limits, reinsert_with_worker
from varnu.office.process import worker_available
from varnu.office._worker_translations import _check_item, _chosen_translation as _translation_text
from varnu.office._source import _materialize_source, _office_error, _worker_chosen, _worker_faults

__all__ = ["reinsert"]

_COPY_BUFFER_BYTES = 1048576
# Translations cross into the engine in batches: one call per pair would cost more than the
# insert itself.
_SPOOL_BATCH = 512

_STRUCTURE = union("varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure")


def _native():
    from varnu import _native

    return _native


def _engine_call(call, *args, source="the given bytes"):
    native = _native()
    try:
        return call(*args)
    except native.OfficeFault as fault:
        raise _office_error(fault, source) from None


# --- translations ---------------------------------------------------------------------------

class _TranslationSpool:
    """The translations of one in-process export, in an SQLite database of its own on disk,
    loaded in one transaction and queried by unit id while the package is rewritten."""

    __slots__ = ("_temporary_directory", "_connection")

    def __init__(self, translations, target_locale, options, cancellation):
        self._temporary_directory = None
        self._connection = None
        items = iter(translations)
        try:
            _validate_translation_limits(options)
            self._temporary_directory = SpoolDirectory("varnu-office-translations-")
            self._connection = _engine_call(_native().OfficeTranslationSpool, self._temporary_directory.name,
                                            options)
            self._load(items, target_locale, options, cancellation)
        except BaseException:
            self.close()
            raise
        finally:
            close_items(items)

    def _load(self, items, target_locale, options, cancellation):
        connection = self._connection

        def add(batch):
            pairs = []
            for item in batch:
                unit_id, data = _check_item(item)
                target = _translation_text(data, target_locale)
                if target is not None:
                    pairs.append((unit_id, target))
            if pairs:
                _engine_call(connection.add_many, pairs)
            return len(batch)

        # The frame's loop: the event asked before each batch and after the last, the load
        # committed once, or rolled back on any way out (a failing rollback keeps the error).
        run_writer(NativeWriter(write_batch=add, finish=lambda: _engine_call(connection.finish),
                                abort=connection.rollback), items, cancellation, _SPOOL_BATCH)

    def lookup(self, unit_id):
        return _engine_call(self._connection.lookup, unit_id)

    def consume(self, unit_id):
        return _engine_call(self._connection.consume, unit_id)

    def extra_count(self):
        return _engine_call(self._connection.extra_count)

    def close(self):
        connection, self._connection = self._connection, None
        if connection is not None:
            connection.close()
        directory, self._temporary_directory = self._temporary_directory, None
        if directory is not None:
            directory.cleanup()


def _rewrite_package(source_file, output_path, file_format, translations, options, cancellation):
    """Writes the translated package at `output_path`; (warnings, units written)."""
    units, warnings = _engine_call(_native().office_reinsert, source_file.path, output_path, file_format,
                                   translations._connection, options, cancellation, source=source_file.label)
    return [OfficeWarning(code, message, unit_id, part) for code, message, unit_id, part in warnings], units


# --- the driver -----------------------------------------------------------------------------

def _temporary_output_path(output_path, suffix):
    directory = None if output_path is None else Path(output_path).parent
    name = "office-output" if output_path is None else Path(output_path).name
    if directory is not None:
        directory.mkdir(parents=True, exist_ok=True)
    descriptor, path = tempfile.mkstemp(suffix=suffix + ".tmp", prefix="." + name + ".",
                                        dir=None if directory is None else os.fspath(directory))
    os.close(descriptor)
    return Path(path)


def _validate_written_package(path, file_format, options, cancellation):
    raise_if_cancelled(cancellation)
    if OfficeValidationMode(options.validation_mode) is OfficeValidationMode.OFF:
        return
    native = _native()
    from varnu import _interchange_native  # the written package is read back by the readers' engine

    try:
        package = _interchange_native.OfficePackage(path, options.max_unit_bytes, options.max_zip_entries,
                                                    options.max_compressed_bytes, options.max_uncompressed_bytes,
                                                    float(options.max_compression_ratio))
    except native.OfficeFault as fault:
        raise _written_package_error(fault) from None
    try:
        try:
            package.preflight()
            raise_if_cancelled(cancellation)
            detected = package.detect()
        except native.OfficeFault as fault:
            raise _written_package_error(fault) from None
    finally:
        package.close()
    if detected != file_format:
        raise OfficeValidationError("Output package is not " + file_format.upper())


def _written_package_error(fault):
    if fault.args[0] == "archive":
        return OfficeValidationError("Output Office package is not a valid ZIP archive")
    return _office_error(fault)


def _has_suffix(path):
    return Path(path).suffix != ""


def _unlink_quietly(path):
    with contextlib.suppress(FileNotFoundError):
        os.unlink(path)


def _write_output(document, output, file_format, source_file, options, target_locale, cancellation,
                  allow_worker_reinsertion, use_worker):
    raise_if_cancelled(cancellation)
    output_path = Path(output) if isinstance(output, (str, os.PathLike)) else None
    if (output_path is not None and target_locale is None and document.target_locale is None
            and document.target_locales):
        if _has_suffix(output_path):
            raise OfficeReinsertionError(
                file_format.upper() + " export needs a selected target locale for a single output path")
        targets = _target_output_names(document.target_locales, file_format)
        return _write_target_outputs(document, output_path, targets, file_format, source_file, options,
                                     cancellation, allow_worker_reinsertion, use_worker)
    temporary = _temporary_output_path(output_path, "." + file_format)
    try:
        worker_result = None
        if allow_worker_reinsertion and use_worker():
            with _worker_faults(source_file.label):
                worker_result = reinsert_with_worker(source_file.path, temporary, file_format,
                                                     items_of(document), target_locale, options,
                                                     cancellation, _skip_untranslated=True)
            warnings = list(worker_result.warnings)
            units = worker_result.units_written
        else:
            # The spool's load makes the same checks, in the same order, and skips what has no
            # translation itself: the document's pairs go to it directly.
            spool = _TranslationSpool(items_of(document), target_locale, options, cancellation)
            try:
                warnings, units = _rewrite_package(source_file, temporary, file_format, spool, options,
                                                   cancellation)
            finally:
                spool.close()
        raise_if_cancelled(cancellation)
        _validate_written_package(temporary, file_format, options, cancellation)
        raise_if_cancelled(cancellation)
        if output_path is not None:
            output_path.parent.mkdir(parents=True, exist_ok=True)
            commit_native_path(temporary, output_path, cancellation)
            result_path = output_path
            size = output_path.stat().st_size
        else:
            _copy_into_sink(temporary, output, cancellation)
            result_path = None
            size = temporary.stat().st_size
        fingerprint = source_file.fingerprint
        if worker_result is not None and worker_result.source_fingerprint:
            fingerprint = worker_result.source_fingerprint
        return OfficeExportResult(result_path, units, tuple(warnings), fingerprint, size)
    except BaseException:
        _unlink_quietly(temporary)
        raise
    finally:
        if output_path is None:
            _unlink_quietly(temporary)


def _copy_into_sink(path, sink, cancellation):
    write = getattr(sink, "write", None)
    if write is None:
        raise AssertionError("Office output sink has no write operation")
    with open(path, "rb") as stream:
        while True:
            raise_if_cancelled(cancellation)
            chunk = stream.read(_COPY_BUFFER_BYTES)
            if not chunk:
                break
            offset = 0
            view = memoryview(chunk)
            while offset < len(chunk):
                raise_if_cancelled(cancellation)
                written = write(view[offset:])
                if written is None or written <= 0:
                    raise OfficeReinsertionError("Office output sink stopped accepting data")
                offset += written
    raise_if_cancelled(cancellation)


# --- per-locale outputs ---------------------------------------------------------------------

def _target_output_names(target_locales, file_format):
    try:
        return locale_output_names(target_locales, prefix="", suffix="." + file_format)
    except LocaleFilenameError as error:
        if error.reason == TOO_MANY_OUTPUTS:
            message = "Office export supports at most 256 target locales"
        elif error.reason == FILENAME_COLLISION:
            message = "Office target locales produce colliding Unicode/case-insensitive filenames"
        elif error.reason == RESERVED_LOCALE:
            message = "Reserved Office target locale filename: " + repr(error.locale)
        elif error.reason == FILENAME_TOO_LONG:
            message = "Office target locale filename exceeds portable platform limits"
        else:
            message = "Unsafe Office target locale filename: " + repr(error.locale)
        raise OfficeReinsertionError(message) from None


def _write_target_outputs(document, output_path, targets, file_format, source_file, options, cancellation,
                          allow_worker_reinsertion, use_worker):
    output_path = Path(output_path)
    if output_path.exists() and not output_path.is_dir():
        raise OfficeReinsertionError("Multi-target Office output path must be a directory")
    output_path.parent.mkdir(parents=True, exist_ok=True)
    units = 0
    size = 0
    warnings = []
    staging = Path(tempfile.mkdtemp(prefix="." + output_path.name + ".office-targets-",
                                    dir=os.fspath(output_path.parent)))
    try:
        def write(locale_document, locale, filename):
            nonlocal units, size
            result = _write_output(locale_document, staging / filename, file_format, source_file, options, locale,
                                   cancellation, allow_worker_reinsertion, use_worker)
            units += result.units_written
            size += result.output_bytes
            warnings.extend(result.warnings)

        if isinstance(document, BaseStructure):
            for locale, filename in targets:
                raise_if_cancelled(cancellation)
                write(select_target(document, locale), locale, filename)
        else:
            with StreamingTargetSplit(document, _cancellation=cancellation) as split:
                for locale, filename in targets:
                    raise_if_cancelled(cancellation)
                    locale_document = split.get(locale)
                    if locale_document is None:
                        raise OfficeReinsertionError("Office target locale was not found: " + locale)
                    write(locale_document, locale, filename)
        raise_if_cancelled(cancellation)
        _commit_target_outputs(staging, output_path, targets, cancellation)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return OfficeExportResult(output_path, units, tuple(warnings), source_file.fingerprint, size)


def _commit_target_outputs(staging_directory, output_path, targets, cancellation):
    staging_directory = Path(staging_directory)
    output_path = Path(output_path)
    if not output_path.exists():
        commit_native_path(staging_directory, output_path, cancellation, directory=True)
        try:
            raise_if_cancelled(cancellation)
        except BaseException:
            shutil.rmtree(output_path, ignore_errors=True)
            raise
        return
    for _locale, filename in targets:
        target = output_path / filename
        if target.is_symlink() or (target.exists() and not target.is_file()):
            raise OfficeReinsertionError("Office target output is not a regular file: " + filename)
    backups = staging_directory / ".backups"
    backups.mkdir()
    committed = []
    try:
        for index, (_locale, filename) in enumerate(targets):
            raise_if_cancelled(cancellation)
            staged = staging_directory / filename
            target = output_path / filename
            backup = None
            mode = _committed_mode(target)
            if target.exists():
                backup = backups / str(index)
                os.replace(target, backup)
            try:
                commit_native_path(staged, target, mode=mode)
            except BaseException:
                if backup is not None:
                    os.replace(backup, target)
                raise
            committed.append((target, backup))
        raise_if_cancelled(cancellation)
    except BaseException:
        for target, backup in reversed(committed):
            _unlink_quietly(target)
            if backup is not None:
                os.replace(backup, target)
        raise


# --- the export entry -----------------------------------------------------------------------

def _selected_document(document, target_locale):
    if (type(document) is BaseStructure and type(target_locale) is str and target_locale
            and target_locale in document.target_locales):
        return select_target(document, target_locale)
    return document


def _source_document_from_extensions(document):
    value = document.extensions.get("source_file")
    check_str_or_none(value)
    return value


def _present(source):
    return source is not None and not (isinstance(source, (str, bytes)) and len(source) == 0)


def _default_road():
    return _worker_chosen(worker_available)


def reinsert(document, output, file_format, source_document=None, target_locale=None, options=None, *,
             resolve_placeholders=True, _cancellation=None, _use_worker=_default_road):
    """Writes `document`'s translations into a copy of its source package (one per target locale
    where the output is a directory and no locale is chosen); ``_use_worker`` chooses the road."""
    check_str(file_format)
    check_str_or_none(target_locale)
    if options is not None and not isinstance(options, OfficeExportOptions):
        raise type_error(qualified_name(OfficeExportOptions) + " or None", options)
    check_bool(resolve_placeholders)
    if type(document) is not BaseStructure and type(document) is not StreamingStructure:
        raise type_error(_STRUCTURE, document)
    raise_if_cancelled(_cancellation)
    if options is None:
        options = OfficeExportOptions()
    allow_worker_reinsertion = type(document) is BaseStructure
    source = source_document if _present(source_document) else _source_document_from_extensions(document)
    if source is None:
        raise OfficeReinsertionError("%s export requires source_%s or document.extensions['source_file']"
                                     % (file_format.upper(), file_format))
    # The package takes only each unit's text (and, through the worker, its source and
    # extensions); the placeholder projections rewrite tags alone, so no unit is copied here.
    export_document = prepare_export_document(_selected_document(document, target_locale),
                                              resolve_placeholders=resolve_placeholders, texts_only=True)
    with _materialize_source(source, "." + file_format, options, _cancellation) as source_file:
        return _write_output(export_document, output, file_format, source_file, options, target_locale,
                             _cancellation, allow_worker_reinsertion, _use_worker)
