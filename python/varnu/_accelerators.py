"""The status word classifier, and the switch that may swap in a compiled variant.

`STATUS_CODE` is chosen once, at import: the plain classifier, or the same function compiled
by the optional just-in-time compiler package when the switch variable is on and the package
is installed. Both give the same codes.

The word table's home is the C++ core (``cpp/core/text/status_words.hpp``: ``kStatusWords`` and
``varnu::text::status_code``), which the native readers call on each status property without
crossing into Python; ``varnu._native.status_code`` and ``varnu._native.STATUS_WORDS`` expose it.
The plain classifier below restates the table as comparisons the compiler package can compile
(`_status_word_code`, behind the same argument check in both variants); the tests hold it equal
to the core's over every word and the words near them.
"""

import os
from typing import Callable, Optional

from varnu._api import import_module
from varnu._typecheck import type_error

__all__ = ["StatusClassifier", "STATUS_CODE", "accelerator_enabled"]

StatusClassifier = Callable[[str], int]

_ACCELERATOR_ENV = "VARNU_ACCELERATE"
# The optional compiler package, imported by its module name only when the switch is on.
_ACCELERATOR_MODULE = "numba"
_SWITCH_ON = frozenset({"1", "on", "true", "yes"})


def _status_word_code(value):
    """The code of one status word: exact, whole-text, case-sensitive, untrimmed.

    1 approved, 2 reviewed, 3 translated, 4 new, 5 draft, 6 rejected, 0 no status. Comparisons
    of a text and nothing else, so that the compiler package compiles it as it stands.
    """
    if value == "approved" or value == "signed-off" or value == "final":
        return 1
    if value == "reviewed" or value == "review":
        return 2
    if value == "translated" or value == "complete":
        return 3
    if value == "new":
        return 4
    if (
        value == "draft"
        or value == "notapproved"
        or value == "not-approved"
        or value == "unapproved"
    ):
        return 5
    if value == "rejected":
        return 6
    return 0


def _checked_classifier(word_code, name):
    """A classifier over ``word_code`` that refuses a non-text first. The check stays on the
    interpreter's side: compiled code can name no argument's type in its message, and would
    give a number a code of its own."""

    def classifier(value):
        if not isinstance(value, str):
            raise type_error("str", value)
        return word_code(value)

    classifier.__name__ = classifier.__qualname__ = name
    classifier.word_code = word_code
    return classifier


_status_code_plain = _checked_classifier(_status_word_code, "_status_code_plain")


def accelerator_enabled():
    """Whether the switch variable asks for the compiled classifier, read now."""
    return os.environ.get(_ACCELERATOR_ENV, "").lower() in _SWITCH_ON


def _compile_status_classifier() -> Optional[StatusClassifier]:
    """The compiled classifier, or None when the switch is off or the compiler is missing."""
    if not accelerator_enabled():
        return None
    try:
        compiler_package = import_module(_ACCELERATOR_MODULE)
    except ImportError:
        return None
    compiled = compiler_package.njit(cache=True)(_status_word_code)
    return _checked_classifier(compiled, "_status_code_compiled")


_compiled = _compile_status_classifier()
STATUS_CODE: StatusClassifier = _status_code_plain if _compiled is None else _compiled
del _compiled
