"""The writer facades of a document and its four operations.

Every document hands out an `ExportProxy` (``document.export``) and a `RegenProxy`
(``document.regen``) that forward to the public write and regeneration functions, and offers
``to_dict`` and ``split_targets``. The modules these call are built on the document model, so
they are resolved at the first call and never when the model is loaded.
"""

from varnu._api import import_module
from varnu._typecheck import (
    check_bool,
    check_dict_or_none,
    check_int,
    check_member_or_str,
    check_str,
    check_str_or_none,
    check_tuple,
    type_error,
    union,
)
from varnu.data.interchange_types import DEFAULT_DICT_FIELDS, StringMode

__all__ = ["ExportProxy", "RegenProxy"]

_DOCUMENT = union(
    "varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure"
)
_OPTIONS = "varnu.office.options.OfficeExportOptions"
_STRING_MODE = union("varnu.data.interchange_types.StringMode", "str")

# Set by `install_document_operations` when varnu.data.structure has made its classes.
_BaseStructure = None
_StreamingStructure = None
_resolved = {}


def _module(name):
    module = _resolved.get(name)
    if module is None:
        module = _resolved[name] = import_module(name)
    return module


def _check_document(document):
    if _BaseStructure is None or not isinstance(document, (_BaseStructure, _StreamingStructure)):
        raise type_error(_DOCUMENT, document)
    return document


def _check_options(options):
    # Checked by name, so a check never loads the Office subsystem.
    if options is not None:
        cls = type(options)
        if cls.__module__ + "." + cls.__qualname__ != _OPTIONS:
            raise type_error(_OPTIONS + " or None", options)
    return options


def _office(module, name, document, first, second, target_locale, options, resolve_placeholders):
    """Check the options of an Office write or regeneration, then call ``name`` of the
    ``module()`` so resolved."""
    check_str_or_none(target_locale)
    _check_options(options)
    check_bool(resolve_placeholders)
    return getattr(module(), name)(
        document,
        first,
        second,
        target_locale=target_locale,
        options=options,
        resolve_placeholders=resolve_placeholders,
    )


def _bind(self, document):
    self._bound = _check_document(document)


def _bound_document(self):
    return self._bound


def _refuse_deletion(self):
    raise AttributeError(
        "'%s' object attribute '_document' cannot be deleted" % type(self).__name__
    )


def _document_field():
    """The one field of a proxy: the bound document, checked on every assignment."""
    return property(_bound_document, _bind, _refuse_deletion)


# The checks of the keyword options of the table writers and regenerators, in signature order,
# so the first wrong option is the one reported.
_TABLE_OPTION_CHECKS = {
    "header_style": check_str,
    "write_header": check_bool,
    "source_column_name": check_str,
    "target_column_name": check_str,
    "include_id": check_bool,
    "include_status": check_bool,
    "include_comment": check_bool,
    "include_target": check_bool,
    "column_order": check_tuple,
    "resolve_placeholders": check_bool,
}

_TABULAR_REGEN_CHECKS = {
    "target_locale": check_str_or_none,
    "source_locale": check_str,
    "header_mode": check_str,
    "include_header_as_data": check_bool,
    "source_column": check_str,
    "target_column": check_str,
    "target_columns": check_dict_or_none,
    "id_column": check_str,
    "status_column": check_str,
    "comment_column": check_str,
    "sheet_name": check_str,
    "sheet_index": check_int,
    "preserve_extra_columns": check_bool,
    "strict_language_headers": check_bool,
    "resolve_placeholders": check_bool,
}


def _checked_keywords(arguments, positional, checks):
    """The keyword options among a method's ``locals()``, each checked, in signature order."""
    options = {name: value for name, value in arguments.items() if name not in positional}
    for name, value in options.items():
        checks[name](value)
    return options


class ExportProxy:
    """Writes the bound document in any output format through the public writers."""

    __slots__ = ("_bound",)
    __module__ = "varnu.data.structure"

    def __init__(self, document):
        _bind(self, document)

    _document = _document_field()

    def _write(self):
        return _module("varnu.parse.write")

    def _table(self, name, filepath, arguments):
        options = _checked_keywords(arguments, ("self", "filepath"), _TABLE_OPTION_CHECKS)
        getattr(self._write(), name)(self._document, filepath, **options)

    def _json(self, name, filepath, nested, resolve_placeholders):
        check_bool(nested)
        check_bool(resolve_placeholders)
        write = getattr(self._write(), name)
        write(self._document, filepath, nested, resolve_placeholders=resolve_placeholders)

    def csv(
        self,
        filepath,
        *,
        header_style="generic",
        write_header=True,
        source_column_name="",
        target_column_name="",
        include_id=True,
        include_status=True,
        include_comment=True,
        include_target=True,
        column_order=(),
        resolve_placeholders=True,
    ):
        self._table("csv", filepath, locals())

    def docx(self, filepath, source_docx=None, *, target_locale=None, options=None, resolve_placeholders=True):
        return _office(self._write, "docx", self._document, filepath, source_docx, target_locale, options,
                       resolve_placeholders)

    def html(self, filepath, source_html=None, *, resolve_placeholders=True):
        check_bool(resolve_placeholders)
        self._write().html(self._document, filepath, source_html, resolve_placeholders=resolve_placeholders)

    def idml(self, filepath, source_idml, *, resolve_placeholders=True):
        check_bool(resolve_placeholders)
        self._write().idml(self._document, filepath, source_idml, resolve_placeholders=resolve_placeholders)

    def json(self, filepath, nested=True, *, resolve_placeholders=True):
        self._json("json", filepath, nested, resolve_placeholders)

    def json_i18n(self, filepath, nested=True, *, resolve_placeholders=True):
        self._json("json_i18n", filepath, nested, resolve_placeholders)

    def varnu(self, filepath, *, resolve_placeholders=True):
        check_bool(resolve_placeholders)
        self._write().varnu(self._document, filepath, resolve_placeholders=resolve_placeholders)

    def po(self, filepath, *, resolve_placeholders=True):
        check_bool(resolve_placeholders)
        self._write().po(self._document, filepath, resolve_placeholders=resolve_placeholders)

    def pptx(self, filepath, source_pptx=None, *, target_locale=None, options=None, resolve_placeholders=True):
        return _office(self._write, "pptx", self._document, filepath, source_pptx, target_locale, options,
                       resolve_placeholders)

    def _native_attempt(self, filepath, output_format, **options):
        bridge = _module("varnu.parsers.interchange")
        document = self._document
        if isinstance(document, _BaseStructure):
            return bridge.try_native_base_export(document, filepath, output_format, **options)
        return bridge.try_native_interchange_export(document, filepath, output_format, **options)

    def tmx(self, filepath, *, resolve_placeholders=True):
        check_bool(resolve_placeholders)
        # The native road is offered the document only when placeholders are resolved.
        if resolve_placeholders and self._native_attempt(filepath, "tmx") is not None:
            return None
        self._write().tmx(self._document, filepath, resolve_placeholders=resolve_placeholders)

    def xliff(self, filepath, *, group_by_resource=False, resolve_placeholders=True):
        check_bool(group_by_resource)
        check_bool(resolve_placeholders)
        if (
            resolve_placeholders
            and self._native_attempt(filepath, "xliff", group_by_resource=group_by_resource) is not None
        ):
            return None
        self._write().xliff(
            self._document,
            filepath,
            group_by_resource=group_by_resource,
            resolve_placeholders=resolve_placeholders,
        )

    def xlsx(
        self,
        filepath,
        *,
        header_style="generic",
        write_header=True,
        source_column_name="",
        target_column_name="",
        include_id=True,
        include_status=True,
        include_comment=True,
        include_target=True,
        column_order=(),
        resolve_placeholders=True,
    ):
        self._table("xlsx", filepath, locals())


class RegenProxy:
    """Writes a translated copy of the file the bound document was read from."""

    __slots__ = ("_bound",)
    __module__ = "varnu.data.structure"

    def __init__(self, document):
        _bind(self, document)

    _document = _document_field()

    def _regen(self):
        return _module("varnu.parse.write.regen")

    def _tabular(self, name, original_filepath, output_path, arguments):
        positional = ("self", "original_filepath", "output_path")
        options = _checked_keywords(arguments, positional, _TABULAR_REGEN_CHECKS)
        getattr(self._regen(), name)(self._document, original_filepath, output_path, **options)

    def csv(
        self,
        original_filepath,
        output_path,
        *,
        target_locale=None,
        source_locale="",
        header_mode="auto",
        include_header_as_data=False,
        source_column="auto",
        target_column="auto",
        target_columns=None,
        id_column="auto",
        status_column="auto",
        comment_column="auto",
        preserve_extra_columns=True,
        strict_language_headers=True,
        resolve_placeholders=True,
    ):
        self._tabular("csv", original_filepath, output_path, locals())

    def xlsx(
        self,
        original_filepath,
        output_path,
        *,
        target_locale=None,
        source_locale="",
        header_mode="auto",
        include_header_as_data=False,
        source_column="auto",
        target_column="auto",
        target_columns=None,
        id_column="auto",
        status_column="auto",
        comment_column="auto",
        sheet_name="",
        sheet_index=0,
        preserve_extra_columns=True,
        strict_language_headers=True,
        resolve_placeholders=True,
    ):
        self._tabular("xlsx", original_filepath, output_path, locals())

    def _targeted(self, name, original_filepath, output_path, target_locale, resolve_placeholders):
        check_str_or_none(target_locale)
        check_bool(resolve_placeholders)
        return getattr(self._regen(), name)(
            self._document,
            original_filepath,
            output_path,
            target_locale=target_locale,
            resolve_placeholders=resolve_placeholders,
        )

    def xliff(self, original_filepath, output_path, *, target_locale=None, resolve_placeholders=True):
        self._targeted("xliff", original_filepath, output_path, target_locale, resolve_placeholders)

    def tmx(self, original_filepath, output_path, *, target_locale=None, resolve_placeholders=True):
        self._targeted("tmx", original_filepath, output_path, target_locale, resolve_placeholders)

    def po(self, original_filepath, output_path, *, target_locale=None, resolve_placeholders=True):
        self._targeted("po", original_filepath, output_path, target_locale, resolve_placeholders)

    def _json(self, name, original_filepath, output_path, target_locale, indent, resolve_placeholders):
        check_str_or_none(target_locale)
        check_int(indent)
        check_bool(resolve_placeholders)
        getattr(self._regen(), name)(
            self._document,
            original_filepath,
            output_path,
            target_locale=target_locale,
            indent=indent,
            resolve_placeholders=resolve_placeholders,
        )

    def json(self, original_filepath, output_path, *, target_locale=None, indent=2, resolve_placeholders=True):
        self._json("json", original_filepath, output_path, target_locale, indent, resolve_placeholders)

    def json_i18n(self, original_filepath, output_path, *, target_locale=None, indent=2, resolve_placeholders=True):
        self._json("json_i18n", original_filepath, output_path, target_locale, indent, resolve_placeholders)

    def html(self, original_filepath, output_path, *, resolve_placeholders=True):
        check_bool(resolve_placeholders)
        self._regen().html(self._document, original_filepath, output_path, resolve_placeholders=resolve_placeholders)

    def idml(self, original_filepath, output_path, *, resolve_placeholders=True):
        check_bool(resolve_placeholders)
        self._regen().idml(self._document, original_filepath, output_path, resolve_placeholders=resolve_placeholders)

    def docx(self, original_filepath, output_path, *, target_locale=None, resolve_placeholders=True):
        return self._targeted("docx", original_filepath, output_path, target_locale, resolve_placeholders)

    def pptx(self, original_filepath, output_path, *, target_locale=None, options=None, resolve_placeholders=True):
        return _office(self._regen, "pptx", self._document, original_filepath, output_path, target_locale, options,
                       resolve_placeholders)


# Document operations ---------------------------------------------------------------------------


def _export(self):
    """A new export proxy bound to this document."""
    return ExportProxy(self)


def _regen(self):
    """A new regeneration proxy bound to this document."""
    return RegenProxy(self)


def _check_row_arguments(source_language, target_language, domain, strings):
    check_str(source_language)
    check_str(target_language)
    check_str(domain)
    check_member_or_str(strings, StringMode, _STRING_MODE)


def _base_to_dict(
    self,
    source_language="",
    target_language="",
    domain="",
    *,
    fields=DEFAULT_DICT_FIELDS,
    strings=StringMode.SANITIZED,
):
    """The document as a list of flat dictionary rows."""
    _check_row_arguments(source_language, target_language, domain, strings)
    projection = _module("varnu.data.dict_projection")
    view = _StreamingStructure(items=self.data.items(), **_module("varnu.data._header").header_of(self))
    fields = projection.normalize_fields(fields)
    strings = projection.normalize_string_mode(strings)
    return list(
        projection.iter_structure_rows(
            view,
            fields=fields,
            strings=strings,
            source_language=source_language,
            target_language=target_language,
            domain=domain,
        )
    )


def _streaming_to_dict(
    self,
    source_language="",
    target_language="",
    domain="",
    *,
    fields=DEFAULT_DICT_FIELDS,
    strings=StringMode.SANITIZED,
):
    """The document's flat dictionary rows, produced as the caller iterates."""
    _check_row_arguments(source_language, target_language, domain, strings)
    projection = _module("varnu.data.dict_projection")
    fields = projection.normalize_fields(fields)
    strings = projection.normalize_string_mode(strings)
    return projection.iter_structure_rows(
        self,
        fields=fields,
        strings=strings,
        source_language=source_language,
        target_language=target_language,
        domain=domain,
    )


def _base_split_targets(self, target_locales=(), *, include_missing=True):
    """One single-target document per target locale."""
    check_tuple(target_locales)
    check_bool(include_missing)
    return _module("varnu.data.targets").split_targets(self, target_locales, include_missing=include_missing)


def _streaming_split_targets(self, target_locales=(), *, include_missing=True):
    """A split of this document per target locale, read and spooled when it is entered."""
    check_tuple(target_locales)
    check_bool(include_missing)
    return _module("varnu.data.targets").StreamingTargetSplit(
        self, target_locales, include_missing=include_missing
    )


def install_document_operations(base_structure, streaming_structure):
    """Give both document classes ``export``, ``regen``, ``to_dict`` and ``split_targets``."""
    global _BaseStructure, _StreamingStructure
    _BaseStructure = base_structure
    _StreamingStructure = streaming_structure
    for cls, to_dict, split in (
        (base_structure, _base_to_dict, _base_split_targets),
        (streaming_structure, _streaming_to_dict, _streaming_split_targets),
    ):
        cls.export = property(_export)
        cls.regen = property(_regen)
        to_dict.__name__ = to_dict.__qualname__ = "to_dict"
        split.__name__ = split.__qualname__ = "split_targets"
        cls.to_dict = to_dict
        cls.split_targets = split
