"""The one way to make a public forwarder: a function with a real signature that checks its
arguments by name, loads the module that does the work on its first call and hands every value
on unchanged.

The public write, regeneration and quick-conversion modules and the exporter namespaces are
nothing but such forwarders. Each is compiled from its text signature, so the interpreter binds
its arguments itself (its usual errors for a missing, surplus or unknown argument), reports the
parameters and defaults to introspection, and shows the text signature as its documentation.

Blocking forwarders call the target on the caller's thread. Coroutine forwarders check when they
are called and return a coroutine that loads and awaits the target when it first runs; they are
reported as coroutine functions.

A row of the writer table (`varnu._write_signatures`) is compiled here into every face of its
writer: the module's entry point and twin over the row's body (`entry_points`), the document
proxy's method (`proxy_methods`) and the facade's suffix entry (`suffixes`). Each argument check
is an entry of `CHECKS`.
"""

import os

from varnu._api import import_module
from varnu._typecheck import (
    check_bool,
    check_dict,
    check_dict_or_none,
    check_int,
    check_str,
    check_str_or_none,
    check_tuple,
    type_error,
    union,
)

__all__ = ["CHECKS", "NONE", "OFFICE", "VALUE", "blocking", "coroutine", "entry_points", "on_thread", "proxy_methods",
           "suffixes", "target"]

# What a forwarder gives back: None, the Office exporter's result (checked by the coroutine
# forms), or the target's result unchanged.
NONE, OFFICE, VALUE = "none", "office", "value"

_STRUCTURE = union("varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure")
_OPTIONS = "varnu.office.options.OfficeExportOptions or None"
_RESULT = "varnu.office.models.OfficeExportResult"
_DOCUMENT_CLASSES = [None]


def _document_classes():
    # Found by name at the first check: the document model loads this module for its proxies.
    classes = _DOCUMENT_CLASSES[0]
    if classes is None:
        structure = import_module("varnu.data.structure")
        classes = _DOCUMENT_CLASSES[0] = (structure.BaseStructure, structure.StreamingStructure)
    return classes


def _check_document(value):
    # Exactly one of the two classes: a subclass is refused.
    base, streaming = _document_classes()
    if type(value) is not base and type(value) is not streaming:
        raise type_error(_STRUCTURE, value)
    return value


def _check_options(value):
    if value is None:
        return value
    try:
        from varnu.office.options import OfficeExportOptions
    except ImportError:
        # Without the Office types no value can be one.
        raise type_error(_OPTIONS, value) from None
    if type(value) is not OfficeExportOptions:
        raise type_error(_OPTIONS, value)
    return value


def _check_any_document(value):
    if not isinstance(value, _document_classes()):
        raise type_error(_STRUCTURE, value)
    return value


def _check_options_instance(value):
    from varnu.office.options import OfficeExportOptions

    if value is not None and not isinstance(value, OfficeExportOptions):
        raise type_error(_OPTIONS, value)
    return value


def _check_options_by_name(value):
    # By the class's name, so that a check never loads the Office subsystem.
    if value is not None:
        cls = type(value)
        if cls.__module__ + "." + cls.__qualname__ != "varnu.office.options.OfficeExportOptions":
            raise type_error(_OPTIONS, value)
    return value


_PATH = "str or os.PathLike"


def _check_path(value):
    if not isinstance(value, (str, os.PathLike)):
        raise type_error(_PATH, value)
    return value


def _check_path_or_none(value):
    if value is not None and not isinstance(value, (str, os.PathLike)):
        raise type_error(_PATH + " or None", value)
    return value


def _check_enum(module, name):
    def check(value):
        cls = getattr(import_module(module), name)
        if type(value) is not cls:
            raise type_error(module + "." + name, value)
        return value

    return check


_TEXT = (
    "header_style", "source_column_name", "target_column_name", "source_locale", "header_mode",
    "source_column", "target_column", "id_column", "status_column", "comment_column", "sheet_name",
)
_FLAGS = (
    "write_header", "include_id", "include_status", "include_comment", "include_target", "nested",
    "group_by_resource", "resolve_placeholders", "include_header_as_data", "preserve_extra_columns",
    "strict_language_headers", "progress", "include_tags", "runtime_placeholders", "inline_placeholders",
)

# The check of each parameter name; a name absent here is handed on unchecked (paths, sources,
# `target_columns`, `placeholder_syntaxes`).
CHECKS = {
    "document": _check_document,
    "documents": check_dict,
    "column_order": check_tuple,
    "target_locale": check_str_or_none,
    "source_language": check_str_or_none,
    "target_language": check_str_or_none,
    "sheet_index": check_int,
    "indent": check_int,
    "options": _check_options,
    "tag_syntax": _check_enum("varnu.types.content", "TagSyntax"),
    "unsupported_tags": _check_enum("varnu.types.content", "UnsupportedTagPolicy"),
    **{name: check_str for name in _TEXT},
    **{name: check_bool for name in _FLAGS},
    # Named by what they accept, for the faces whose parameter is checked otherwise than its
    # name says (a row's ``checks``).
    "document or subclass": _check_any_document,
    "options or subclass": _check_options_instance,
    "options by name": _check_options_by_name,
    "dict or None": check_dict_or_none,
    "path": _check_path,
    "path or None": _check_path_or_none,
}

# The document's proxies check by name what the public functions they call check later, so
# that nothing is resolved for a call that is refused; the Office options by their class's name.
_PROXY_CHECKS = {"options": "options by name", "target_columns": "dict or None"}


def target(module, name):
    """The callable ``name`` of ``module``, looked up at every call; the module is imported on
    the first (a failed import is tried again on the next call)."""

    def call(*args, **kwargs):
        return getattr(import_module(module), name)(*args, **kwargs)

    call.__name__ = name
    return call


def _check_office_result(result):
    from varnu.office.models import OfficeExportResult

    if type(result) is not OfficeExportResult:
        raise type_error(_RESULT, result)
    return result


def _parameters(text):
    """(name, is keyword-only, default text or None) for each parameter of a signature text."""
    out = []
    keyword_only = False
    for piece in _split(text):
        if piece == "*":
            keyword_only = True
            continue
        name, _, default = piece.partition("=")
        out.append((name.strip(), keyword_only, default.strip() or None))
    return out


def _split(text):
    # Top-level commas only: a default such as () holds none, but stay safe for brackets.
    pieces, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            pieces.append(text[start:i].strip())
            start = i + 1
    if text[start:].strip():
        pieces.append(text[start:].strip())
    return pieces


def _compile(module, qualname, parameters, call, *, checks, coroutine, result, defaults, doc):
    """Compile the forwarder ``def`` for ``parameters`` (a signature text)."""
    name = qualname.rpartition(".")[2]
    params = _parameters(parameters)
    table = dict(CHECKS)
    table.update(checks or {})
    lines = []
    namespace = {"_call": call, "_run": _run_coroutine}
    namespace.update(defaults or {})
    for pname, _, _ in params:
        check = table.get(pname)
        if check is not None:
            namespace["_check_" + pname] = check
            lines.append("    _check_%s(%s)" % (pname, pname))
    positional = [p for p, kw, _ in params if not kw]
    keywords = [p for p, kw, _ in params if kw]
    arguments = ", ".join(positional + ["%s=%s" % (k, k) for k in keywords])
    if coroutine:
        lines.append("    return _run(_call, (%s), {%s}, %r)" % (
            "".join(p + ", " for p in positional),
            ", ".join("%r: %s" % (k, k) for k in keywords),
            result,
        ))
    elif result != NONE:
        lines.append("    return _call(%s)" % arguments)
    else:
        lines.append("    _call(%s)" % arguments)
        lines.append("    return None")
    source = "def %s(%s):\n%s\n" % (name, parameters, "\n".join(lines))
    exec(compile(source, "<varnu forwarder %s.%s>" % (module, qualname), "exec"), namespace)
    function = namespace[name]
    function.__module__ = module
    function.__qualname__ = qualname
    function.__doc__ = "%s(%s)\n--\n\n" % (name, parameters)
    if doc:
        function.__doc__ += doc + (_TWIN if coroutine else "")
    return function


_TWIN = "\n\nThe coroutine twin: its arguments are checked when it is called, the work is done when it is awaited."


async def _run_coroutine(call, args, kwargs, result):
    # The target is loaded and called only now, at the first step.
    value = await call(*args, **kwargs)
    if result == OFFICE:
        return _check_office_result(value)
    if result == VALUE:
        return value
    return None


def blocking(module, qualname, parameters, call, *, checks=None, result=NONE, defaults=None, doc=None):
    """A blocking forwarder: returns None, or (``OFFICE``, ``VALUE``) the target's result.
    ``doc`` describes it beneath its signature."""
    return _compile(module, qualname, parameters, call, checks=checks, coroutine=False, result=result,
                    defaults=defaults, doc=doc)


def coroutine(module, qualname, parameters, call, *, checks=None, result=NONE, defaults=None, doc=None):
    """A coroutine forwarder awaiting ``call``'s coroutine: None, the checked Office result
    (``OFFICE``) or the target's result (``VALUE``). ``doc`` describes the blocking form."""
    function = _compile(module, qualname, parameters, call, checks=checks, coroutine=True, result=result,
                        defaults=defaults, doc=doc)
    return _marked(function)


def _marked(function):
    # Loaded when a twin is made: the document model, which this module's proxies serve, is
    # loaded by the twin's own imports.
    from varnu.io._twin import _mark_coroutine_function

    return _mark_coroutine_function(function)


def on_thread(call):
    """``call`` as a coroutine function that runs it on a worker thread of the running loop
    with the caller's context variables, and gives its result."""

    async def run(*args, **kwargs):
        import asyncio
        import contextvars
        import functools

        loop = asyncio.get_running_loop()
        context = contextvars.copy_context()
        return await loop.run_in_executor(None, functools.partial(context.run, call, *args, **kwargs))

    return run


# The faces compiled from a row of the writer table (`varnu._write_signatures`).


def _checks(params, row_checks):
    """The check lines and their functions for ``params``, in signature order: the row's named
    check where it gives one (None: unchecked), otherwise the check of the parameter's name."""
    lines, namespace = [], {}
    for name, _, _ in params:
        key = row_checks.get(name, name)
        check = CHECKS.get(key) if key is not None else None
        if check is not None:
            namespace["_check_" + name] = check
            lines.append("    _check_%s(%s)" % (name, name))
    return lines, namespace


def _arguments(params):
    """The call's arguments: positional parameters by position, keyword-only ones by name."""
    return ", ".join(("%s=%s" % (name, name)) if keyword else name for name, keyword, _ in params)


def _define(module, qualname, parameters, lines, namespace, doc):
    name = qualname.rpartition(".")[2]
    source = "def %s(%s):\n%s\n" % (name, parameters, "\n".join(lines))
    exec(compile(source, "<varnu face %s.%s>" % (module, qualname), "exec"), namespace)
    function = namespace[name]
    function.__module__ = module
    function.__qualname__ = qualname
    function.__doc__ = "%s(%s)\n--\n\n%s" % (name, parameters, doc)
    return function


def entry_points(name, body=None, kind="write", *, module=None):
    """The blocking entry point and the coroutine twin of the writer (or, ``kind`` "regen", the
    regeneration) ``name`` of ``module`` (by default the row's), compiled from its row of the
    writer table and described by its help text: each checks its arguments once, when called; the blocking one runs ``body`` on the
    caller's thread with no cancellation event, the twin hands it to the cancellable run of a
    worker thread when awaited. A row that hands its work to another component (its ``hands``)
    takes no ``body``: see `_handing_entry_points`."""
    from varnu._write_signatures import DESCRIPTIONS, ENTRY_DESCRIPTIONS, row as row_of
    from varnu.io.atomic import run_cancellable_export

    row = row_of(kind, name)
    module = module or row.module
    if row.hands is not None:
        return _handing_entry_points(row, module, DESCRIPTIONS[row.kind, row.name])
    params = _parameters(row.parameters)
    lines, namespace = _checks(params, row.checks)
    namespace.update(_body=body, _run=run_cancellable_export)
    call = "_body(%s, cancellation=%%s)" % _arguments(params)
    own = ENTRY_DESCRIPTIONS.get((row.kind, row.name))
    if own is None:
        doc = DESCRIPTIONS[row.kind, row.name]
        twin_doc = doc + _TWIN
    else:
        doc = own
        twin_doc = "The coroutine twin of `%s`: the same body on a worker thread, cancellable." % row.entry
    if row.result == NONE:
        blocking_lines = lines + ["    " + call % "None", "    return None"]
    else:
        blocking_lines = lines + ["    return " + call % "None"]
    blocking_face = _define(module, row.entry, row.parameters, blocking_lines, dict(namespace), doc)
    twin_lines = lines + ["    return _run(lambda cancellation: %s)" % (call % "cancellation")]
    twin = _define(module, row.entry + "_async", row.parameters, twin_lines, dict(namespace), twin_doc)
    return blocking_face, _marked(twin)


def _handing_entry_points(row, module, doc):
    """The faces of a row whose work another component does: both check the row's arguments when
    called; the blocking one then calls the component on the caller's thread, the twin's
    coroutine creates the component's twin's coroutine at its first step and awaits it, so that
    whatever the component checks or refuses (its paths among them) it does at the await. Each
    gives None or the component's Office result (checked by the twin)."""
    component, function, order = row.hands
    params = _parameters(row.parameters)
    positional = [name for name, keyword, _ in params if not keyword]
    keywords = [name for name, keyword, _ in params if keyword]
    handed = [name.strip() for name in order.split(",")]
    assert sorted(handed) == sorted(positional), row
    lines, namespace = _checks(params, row.checks)
    namespace.update(_hand=target(component, function), _hand_async=target(component, function + "_async"),
                     _run=_run_coroutine)
    call = "_hand(%s)" % ", ".join(handed + ["%s=%s" % (name, name) for name in keywords])
    if row.result == NONE:
        blocking_lines = lines + ["    " + call, "    return None"]
    else:
        blocking_lines = lines + ["    return " + call]
    blocking_face = _define(module, row.entry, row.parameters, blocking_lines, dict(namespace), doc)
    twin_lines = lines + ["    return _run(_hand_async, (%s), {%s}, %r)" % (
        "".join(name + ", " for name in handed), ", ".join("%r: %s" % (name, name) for name in keywords),
        row.result)]
    twin = _define(module, row.entry + "_async", row.parameters, twin_lines, dict(namespace), doc + _TWIN)
    return blocking_face, _marked(twin)


def proxy_methods(rows, owner, resolve, native_attempt=None):
    """The methods of a document proxy class named ``owner``, one per row that takes a document:
    the row's signature without the document, the row's checks by name (the Office options by
    their class's name), then, for a row the native library may take, ``native_attempt(proxy,
    path, format, **keyword options)`` when placeholders are resolved, and the call of the
    public function ``resolve()`` gives by the row's name with the bound document."""
    from varnu._write_signatures import DESCRIPTIONS

    methods = {}
    for row in rows:
        params = _parameters(row.parameters)
        if params[0][0] != "document":
            continue
        own = params[1:]
        lines, namespace = _checks(own, _PROXY_CHECKS)
        namespace.update(_resolve=resolve, _attempt=native_attempt)
        if row.native:
            options = ", ".join(
                "%s=%s" % (name, name) for name, keyword, _ in own if keyword and name != "resolve_placeholders"
            )
            lines.append("    if resolve_placeholders and _attempt(self, %s, %r%s) is not None:" % (
                own[0][0], row.name, ", " + options if options else ""))
            lines.append("        return None")
        call = "_resolve().%s(self._bound, %s)" % (row.name, _arguments(own))
        lines.append(("    return " if row.result != NONE else "    ") + call)
        if row.result == NONE:
            lines.append("    return None")
        parameters = row.parameters.partition(",")[2].strip()
        methods[row.name] = _define("varnu.data._proxies", owner + "." + row.name, "self, " + parameters, lines,
                                    namespace, DESCRIPTIONS[row.kind, row.name])
    return methods


def suffixes(rows):
    """The facade's output table: file suffix -> (writer name, extension key of its source or None)."""
    return {suffix: (row.name, row.source) for row in rows for suffix in row.suffixes}
