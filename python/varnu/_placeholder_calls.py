"""The native placeholder engine's entry points and the dialect list it takes.

They are apart from `varnu.placeholders` so that a reader's projection, which calls the engine
on every read, does not build the placeholder vocabulary and records it never hands out. A
member of that vocabulary can only reach here once its module is loaded.
"""

import sys

from varnu._api import import_module
from varnu._typecheck import type_error, union

_NATIVE_MODULE = "varnu._interchange_native"
_VOCABULARY_MODULE = "varnu.placeholders"
_SYNTAX_ITEM = union("varnu.placeholders.PlaceholderSyntax", "str")


def _native_module():
    return sys.modules.get(_NATIVE_MODULE) or import_module(_NATIVE_MODULE)


def _native(name):
    module = _native_module()
    try:
        return getattr(module, name)
    except AttributeError:
        location = getattr(module, "__file__", None) or "unknown location"
        raise ImportError(
            f"cannot import name {name!r} from {_NATIVE_MODULE!r} ({location})",
            name=_NATIVE_MODULE,
            path=getattr(module, "__file__", None),
        ) from None


# Converted tuples of syntaxes, by the tuple given: callers pass the same few tuples again and
# again on per-unit paths.
_SYNTAX_CACHE = {}
_SYNTAX_CACHE_SIZE = 256


def _syntax_values(syntaxes):
    """The dialect values to hand to the native library: a tuple of texts, or None."""
    if syntaxes is None:
        return None
    if type(syntaxes) is tuple:
        try:
            cached = _SYNTAX_CACHE.get(syntaxes)
        except TypeError:  # an unhashable item: reported by the walk below
            cached = None
        if cached is not None:
            return cached
    # No member of the dialect vocabulary exists before its module is loaded.
    syntax = getattr(sys.modules.get(_VOCABULARY_MODULE), "PlaceholderSyntax", None)
    values = []
    for item in syntaxes:
        if syntax is not None and type(item) is syntax:
            values.append(item.value)
        elif isinstance(item, str):
            values.append(item)
        else:
            raise type_error(_SYNTAX_ITEM, item)
    result = tuple(values)
    if type(syntaxes) is tuple and len(_SYNTAX_CACHE) < _SYNTAX_CACHE_SIZE:
        # Only texts are kept as keys, so an entry never depends on a text subclass's behaviour.
        if all(type(item) is str or (syntax is not None and type(item) is syntax) for item in syntaxes):
            _SYNTAX_CACHE[syntaxes] = result
    return result


def _item_projector(syntaxes, rewritable_copy):
    """The batch form of `varnu.placeholders.project_data` that the reader projection runs over
    its items.

    Returns a function of (iterator, count, runtime_placeholders, inline_placeholders) that reads
    up to ``count`` (unit id, `Data`) items and gives back (items, error, ended): each item with
    its unit projected as `project_data` projects it with the switches given and the unit's
    gettext flags (its extensions entry "flags", text or None), the very item when nothing
    changed; the items before the first that failed; the error that stopped the batch (that
    unit's, else the iterator's own failure), or None; and whether the iterator ended. Raises
    what `project_data` would raise for the library or ``syntaxes``. A unit that changes is
    rewritten in ``rewritable_copy(unit)``, a copy whose inline tags and per-locale targets are
    its own; should that call fail, in a deep copy. With ``render`` (tag syntax, native syntax,
    unsupported-tag policy), the texts that have tags are written as markup in the same pass, and
    a fourth element lists the positions of the items whose rendering is left to the caller.
    """
    function = _native("project_placeholder_items")
    values = _syntax_values(syntaxes)

    def project(source, count, runtime_placeholders, inline_placeholders, render=None):
        return function(
            source, count, runtime_placeholders, inline_placeholders, values, rewritable_copy, render
        )

    return project
