"""Placeholders of runtime message formats: vocabulary, result records and operations.

The engine (detection in 45 dialects, projection into inline codes, canonical form and
re-forming) lives in the native interchange library, loaded on the first call of an operation;
this module checks arguments, calls one native function, checks the shape of what comes back
and builds the records.
"""

import sys

from varnu._api import import_module
from varnu._placeholder_calls import (  # noqa: F401  (the engine's entry points, shared with the reader projection)
    _NATIVE_MODULE,
    _SYNTAX_CACHE,
    _SYNTAX_CACHE_SIZE,
    _SYNTAX_ITEM,
    _item_projector,
    _native,
    _native_module,
    _syntax_values,
)
from varnu._records import BOOL, DICT, INT, LIST, STR, checked, record
from varnu._typecheck import check_bool, check_str, type_error, union  # noqa: F401
from varnu.compat import StrEnum

__all__ = [
    "CanonicalPlaceholderText",
    "PlaceholderOccurrence",
    "PlaceholderProjection",
    "PlaceholderRole",
    "PlaceholderSyntax",
    "PlaceholderValueType",
    "ReformedTarget",
    "canonicalize",
    "detect",
    "literalize_data",
    "project",
    "project_data",
    "reform",
    "resolve_data",
]

_DATA_NAME = "varnu.data.structure.Data"
_LIMIT = "int or None"


class PlaceholderSyntax(StrEnum):
    """The placeholder dialects."""

    C_PRINTF = "c-printf"
    OBJECTIVE_C_PRINTF = "objective-c-printf"
    CXX_PRINTF = "cxx-printf"
    CXX_STD_FORMAT = "cxx-std-format"
    PYTHON_PERCENT = "python-percent"
    PYTHON_BRACE = "python-brace"
    JAVA_MESSAGE_FORMAT = "java-message-format"
    JAVA_FORMATTER = "java-formatter"
    ICU_MESSAGE_FORMAT_1 = "icu-message-format-1"
    UNICODE_MESSAGE_FORMAT_2 = "unicode-message-format-2"
    DOTNET_COMPOSITE = "dotnet-composite"
    JAVASCRIPT_PRINTF = "javascript-printf"
    ECMASCRIPT_TEMPLATE = "ecmascript-template"
    RUST_FORMAT = "rust-format"
    GO_FORMAT = "go-format"
    RUBY_FORMAT = "ruby-format"
    PHP_PRINTF = "php-printf"
    SHELL_PRINTF = "shell-printf"
    AWK_PRINTF = "awk-printf"
    LUA_PRINTF = "lua-printf"
    OBJECT_PASCAL = "object-pascal"
    MODULA2_PRINTF = "modula2-printf"
    D_FORMAT = "d-format"
    OCAML_PRINTF = "ocaml-printf"
    QT_ARG = "qt-arg"
    QT_PLURAL = "qt-plural"
    KDE = "kde"
    KDE_KUIT = "kde-kuit"
    BOOST = "boost"
    TCL_PRINTF = "tcl-printf"
    PERL_PRINTF = "perl-printf"
    PERL_BRACE = "perl-brace"
    SCHEME = "scheme"
    LISP = "lisp"
    ELISP = "elisp"
    LIBREP = "librep"
    SMALLTALK = "smalltalk"
    FLUENT = "fluent"
    MUSTACHE = "mustache"
    HANDLEBARS = "handlebars"
    SHELL_PARAMETER = "shell-parameter"
    SWIFT_INTERPOLATION = "swift-interpolation"
    GCC_INTERNAL = "gcc-internal"
    GFC_INTERNAL = "gfc-internal"
    YCP = "ycp"


class PlaceholderRole(StrEnum):
    """The part a placeholder plays."""

    VALUE = "value"
    WIDTH = "width"
    PRECISION = "precision"
    SELECTOR = "selector"
    MARKUP = "markup"


class PlaceholderValueType(StrEnum):
    """The kind of value a placeholder takes."""

    ANY = "any"
    STRING = "string"
    INTEGER = "integer"
    NUMBER = "number"
    FLOAT = "float"
    CHARACTER = "character"
    DATE = "date"
    TIME = "time"
    POINTER = "pointer"
    COUNT = "count"


# Value -> member, for the lookups on the per-result path (a miss goes to the enumeration, which
# raises its value error).
_SYNTAX_BY_VALUE = {member.value: member for member in PlaceholderSyntax}
_ROLE_BY_VALUE = {member.value: member for member in PlaceholderRole}
_TYPE_BY_VALUE = {member.value: member for member in PlaceholderValueType}


# --- records ---------------------------------------------------------------------------------
#
# Immutable records: nothing can be assigned or deleted after construction, and a record hashes
# by its fields (a projection, which holds a map and a list, does not hash).


@record(frozen=True)
class PlaceholderOccurrence:
    """One placeholder found in a text; offsets are into the text's UTF-8 form."""

    syntax: PlaceholderSyntax = checked(PlaceholderSyntax)
    role: PlaceholderRole = checked(PlaceholderRole)
    value_type: PlaceholderValueType = checked(PlaceholderValueType)
    key: str = checked(STR)
    start_byte: int = checked(INT)
    end_byte: int = checked(INT)
    key_start_byte: "int | None" = checked(INT, nullable=True)
    key_end_byte: "int | None" = checked(INT, nullable=True)
    original_text: str = checked(STR)


@record(frozen=True)
class PlaceholderProjection:
    """A text with its placeholders projected into inline codes (tag map and part list)."""

    text: str = checked(STR)
    tag_map: dict = checked(DICT)
    parts: list = checked(LIST)
    token_prefix: str = checked(STR)
    __hash__ = None


@record(frozen=True)
class CanonicalPlaceholderText:
    """A text in canonical placeholder form, with its placeholder signature."""

    text: str = checked(STR)
    signature: str = checked(STR)


@record(frozen=True)
class ReformedTarget:
    """A stored translation whose placeholders were rewritten for a new source."""

    text: str = checked(STR)
    changed: bool = checked(BOOL)
    signature: str = checked(STR)


# --- operations ------------------------------------------------------------------------------

def _check_limits(max_input_bytes, max_occurrences, max_placeholder_bytes, max_nesting):
    for value in (max_input_bytes, max_occurrences, max_placeholder_bytes, max_nesting):
        if value is not None and not isinstance(value, int):
            raise type_error(_LIMIT, value)


def _check_data(value):
    if type(value) is not _data_class():
        raise type_error(_DATA_NAME, value)
    return value


_data_holder = []


def _data_class():
    if not _data_holder:
        _data_holder.append(import_module("varnu.data.structure").Data)
    return _data_holder[0]


_OCCURRENCE_SHAPE = (
    "tuple[str, str, str, str, int, int, union[int, None], union[int, None], str]"
)


def _occurrence(item):
    if (
        not isinstance(item, tuple)
        or len(item) != 9
        or not isinstance(item[0], str)
        or not isinstance(item[1], str)
        or not isinstance(item[2], str)
        or not isinstance(item[3], str)
        or not isinstance(item[4], int)
        or not isinstance(item[5], int)
        or (item[6] is not None and not isinstance(item[6], int))
        or (item[7] is not None and not isinstance(item[7], int))
        or not isinstance(item[8], str)
    ):
        raise type_error(_OCCURRENCE_SHAPE, item)
    syntax = _SYNTAX_BY_VALUE.get(item[0]) or PlaceholderSyntax(item[0])
    role = _ROLE_BY_VALUE.get(item[1]) or PlaceholderRole(item[1])
    value_type = _TYPE_BY_VALUE.get(item[2]) or PlaceholderValueType(item[2])
    return PlaceholderOccurrence(
        syntax, role, value_type, item[3], item[4], item[5], item[6], item[7], item[8]
    )


def _native_call(name, leading, syntaxes, gettext_flags, auto_detect, limits):
    """Check the options every operation shares, then call the native ``name`` with the
    ``leading`` arguments (already checked) and those options."""
    check_bool(auto_detect)
    _check_limits(*limits)
    return _native(name)(*leading, _syntax_values(syntaxes), gettext_flags, auto_detect, *limits)


def _text_call(name, text, syntaxes, gettext_flags, auto_detect, limits):
    check_str(text)
    return _native_call(name, (text,), syntaxes, gettext_flags, auto_detect, limits)


def _checked_tuple(result, kinds, expected):
    """``result`` when it is a tuple holding one value of each of ``kinds`` in order, else a
    type error naming ``expected``."""
    if (
        not isinstance(result, tuple)
        or len(result) != len(kinds)
        or not all(isinstance(value, kind) for value, kind in zip(result, kinds))
    ):
        raise type_error(expected, result)
    return result


# The library's one-step detection for plain arguments, bound to the records and vocabulary
# members here: (library, detect(text, syntaxes)) for the library loaded, or None before the
# first call. The bound function answers NotImplemented for anything less plain, and for every
# call once another library is loaded under the library's name; the general path then notices
# the change and forgets it, so that the next call binds again.
_fast_state = None
_fast_detect = None


def _bind_fast(text):
    """The bound one-step detection of the library loaded, or None where there is none; the
    library is loaded only for a text that passes the argument checks (their errors come
    first)."""
    global _fast_state, _fast_detect
    if type(text) is not str:
        return None
    module = sys.modules.get(_NATIVE_MODULE) or _native_module()
    factory = getattr(module, "occurrence_detector", None)
    vocabulary = getattr(module, "placeholder_vocabulary", None)
    if factory is None or vocabulary is None:
        return None
    lookups = (_SYNTAX_BY_VALUE, _ROLE_BY_VALUE, _TYPE_BY_VALUE)
    values = vocabulary()
    # A library whose vocabulary is not ours gets no one-step path: the general path reports any
    # mismatch as it always did.
    if not all(value in lookup for lookup, part in zip(lookups, values) for value in part):
        return None
    members = tuple(tuple(lookup[value] for value in part) for lookup, part in zip(lookups, values))
    fast = factory(PlaceholderOccurrence, PlaceholderSyntax, members)
    if fast is not None:
        _fast_state = (module, fast)
        _fast_detect = fast
    return fast


def _forget_fast():
    global _fast_state, _fast_detect
    _fast_state = _fast_detect = None


def detect(
    text,
    syntaxes=None,
    gettext_flags=None,
    *,
    auto_detect=True,
    max_input_bytes=None,
    max_occurrences=None,
    max_placeholder_bytes=None,
    max_nesting=None,
):
    """The placeholders of ``text``, as a tuple of `PlaceholderOccurrence` in engine order."""
    # Written out rather than shared with the other operations: this is the per-text hot path.
    # The bound function checks the text's type itself.
    if (
        gettext_flags is None
        and auto_detect is True
        and max_input_bytes is None
        and max_occurrences is None
        and max_placeholder_bytes is None
        and max_nesting is None
    ):
        fast = _fast_detect or _bind_fast(text)
        if fast is not None:
            records = fast(text, syntaxes)
            if records is not NotImplemented:
                return records
    if type(text) is not str:
        check_str(text)
    if auto_detect is not True and auto_detect is not False:
        raise type_error("bool", auto_detect)
    if not (
        max_input_bytes is None
        and max_occurrences is None
        and max_placeholder_bytes is None
        and max_nesting is None
    ):
        _check_limits(max_input_bytes, max_occurrences, max_placeholder_bytes, max_nesting)
    module = sys.modules.get(_NATIVE_MODULE) or _native_module()
    if _fast_state is not None and _fast_state[0] is not module:
        _forget_fast()
    function = getattr(module, "detect_placeholders", None)
    if function is None:
        function = _native("detect_placeholders")
    result = function(
        text,
        _syntax_values(syntaxes),
        gettext_flags,
        auto_detect,
        max_input_bytes,
        max_occurrences,
        max_placeholder_bytes,
        max_nesting,
    )
    if not isinstance(result, list):
        raise type_error("list", result)
    # The library's record builder checks the items exactly as `_occurrence` does; it answers
    # None for anything unexpected, which the checks below then report.
    build = getattr(module, "placeholder_occurrence_records", None)
    if build is not None:
        records = build(
            result, PlaceholderOccurrence, _SYNTAX_BY_VALUE, _ROLE_BY_VALUE, _TYPE_BY_VALUE
        )
        if records is not None:
            return records
    return tuple([_occurrence(item) for item in result])


def project(
    text,
    syntaxes=None,
    gettext_flags=None,
    *,
    auto_detect=True,
    max_input_bytes=None,
    max_occurrences=None,
    max_placeholder_bytes=None,
    max_nesting=None,
):
    """``text`` with its placeholders projected into inline codes."""
    result = _text_call(
        "project_placeholders",
        text,
        syntaxes,
        gettext_flags,
        auto_detect,
        (max_input_bytes, max_occurrences, max_placeholder_bytes, max_nesting),
    )
    result = _checked_tuple(result, (str, dict, list, str), "tuple[str, dict, list, str]")
    return PlaceholderProjection(*result)


def canonicalize(
    text,
    syntaxes=None,
    gettext_flags=None,
    *,
    auto_detect=True,
    max_input_bytes=None,
    max_occurrences=None,
    max_placeholder_bytes=None,
    max_nesting=None,
):
    """The canonical form of ``text`` and its placeholder signature."""
    result = _text_call(
        "canonicalize_placeholders",
        text,
        syntaxes,
        gettext_flags,
        auto_detect,
        (max_input_bytes, max_occurrences, max_placeholder_bytes, max_nesting),
    )
    return CanonicalPlaceholderText(*_checked_tuple(result, (str, str), "tuple[str, str]"))


def reform(
    candidate_source,
    candidate_target,
    query_source,
    syntaxes=None,
    gettext_flags=None,
    *,
    auto_detect=True,
    max_input_bytes=None,
    max_occurrences=None,
    max_placeholder_bytes=None,
    max_nesting=None,
):
    """``candidate_target`` with its placeholders rewritten to those of ``query_source``.

    The native library raises a value error when the translation cannot be re-formed.
    """
    check_str(candidate_source)
    check_str(candidate_target)
    check_str(query_source)
    result = _native_call(
        "reform_placeholders",
        (candidate_source, candidate_target, query_source),
        syntaxes,
        gettext_flags,
        auto_detect,
        (max_input_bytes, max_occurrences, max_placeholder_bytes, max_nesting),
    )
    # bool has no subclasses, so this is exactly True or False.
    return ReformedTarget(*_checked_tuple(result, (str, bool, str), "tuple[str, bool, str]"))


def project_data(
    data,
    *,
    runtime_placeholders=True,
    inline_placeholders=True,
    project_targets=True,
    syntaxes=None,
    gettext_flags=None,
    auto_detect=True,
    max_input_bytes=None,
    max_occurrences=None,
    max_placeholder_bytes=None,
    max_nesting=None,
):
    """``data`` with its placeholders projected into its inline tags.

    The result is ``data`` itself or a new unit that shares no mutable part with it.
    """
    _check_data(data)
    check_bool(runtime_placeholders)
    check_bool(inline_placeholders)
    check_bool(project_targets)
    result = _native_call(
        "project_data_placeholders",
        (data, runtime_placeholders, inline_placeholders, project_targets),
        syntaxes,
        gettext_flags,
        auto_detect,
        (max_input_bytes, max_occurrences, max_placeholder_bytes, max_nesting),
    )
    return _check_data(result)


def _export_treatment(name, data):
    """The native treatment ``name`` of ``data``, both checked as `_check_data` checks them: it
    runs once for every unit with inline tags that a writer is given."""
    data_class = _data_holder[0] if _data_holder else _data_class()
    if type(data) is not data_class:
        raise type_error(_DATA_NAME, data)
    result = _native(name)(data)
    if type(result) is not data_class:
        raise type_error(_DATA_NAME, result)
    return result


def resolve_data(data):
    """``data`` ready for export with its placeholder codes turned back into text."""
    return _export_treatment("resolve_data_placeholders", data)


def literalize_data(data):
    """``data`` ready for export with its placeholders kept as literal codes."""
    return _export_treatment("literalize_data_placeholders", data)
