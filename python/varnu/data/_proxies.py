"""The writer facades of a document and its four operations.

Every document hands out an `ExportProxy` (``document.export``) and a `RegenProxy`
(``document.regen``) that forward to the public write and regeneration functions, and offers
``to_dict`` and ``split_targets``. The modules these call are built on the document model, so
they are resolved at the first call and never when the model is loaded.
"""

from varnu import _forward
from varnu._api import import_module
from varnu._typecheck import (
    check_bool,
    check_member_or_str,
    check_str,
    check_tuple,
    type_error,
    union,
)
from varnu._write_signatures import REGENERATIONS, WRITERS
from varnu.data.interchange_types import DEFAULT_DICT_FIELDS, StringMode

__all__ = ["ExportProxy", "RegenProxy"]

_DOCUMENT = union(
    "varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure"
)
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


class ExportProxy:
    """Writes the bound document in any output format through the public writers."""

    __slots__ = ("_bound",)
    __module__ = "varnu.data.structure"

    def __init__(self, document):
        _bind(self, document)

    _document = _document_field()

    def _native_attempt(self, filepath, output_format, **options):
        bridge = _module("varnu.parsers.interchange")
        document = self._document
        if isinstance(document, _BaseStructure):
            return bridge.try_native_base_export(document, filepath, output_format, **options)
        return bridge.try_native_interchange_export(document, filepath, output_format, **options)


class RegenProxy:
    """Writes a translated copy of the file the bound document was read from."""

    __slots__ = ("_bound",)
    __module__ = "varnu.data.structure"

    def __init__(self, document):
        _bind(self, document)

    _document = _document_field()


def _install(cls, rows, order, module, native_attempt=None):
    """Give the proxy class ``cls`` one method per row, in ``order``, calling the public
    functions of ``module`` (resolved at the first call)."""
    methods = _forward.proxy_methods(rows, cls.__name__, lambda: _module(module), native_attempt)
    for name in order.split():
        setattr(cls, name, methods[name])


_install(ExportProxy, WRITERS, "csv docx html idml json json_i18n varnu po pptx tmx xliff xlsx", "varnu.parse.write",
         ExportProxy._native_attempt)
_install(RegenProxy, REGENERATIONS, "csv xlsx xliff tmx po json json_i18n html idml docx pptx",
         "varnu.parse.write.regen")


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
