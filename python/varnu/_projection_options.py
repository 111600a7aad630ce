"""The six projection options that every read takes, declared once: name, default and check.

A public entry point checks them once, at its call (`checked`, or `taken` for a read that
gathers its keywords in a dictionary); everything below it takes the checked keywords as they
are. ``placeholder_syntaxes`` has no check of its own: the placeholder engine reads it and
raises its own errors at the unit where it would.
"""

from varnu._typecheck import check_bool, check_exact
from varnu.types.content import TagSyntax, UnsupportedTagPolicy


def _tag_syntax(value):
    check_exact(value, TagSyntax)


def _tag_policy(value):
    check_exact(value, UnsupportedTagPolicy)


# In parameter order, which is also the order a caller with several wrong options sees.
OPTIONS = (
    ("include_tags", False, check_bool),
    ("tag_syntax", TagSyntax.NATIVE, _tag_syntax),
    ("unsupported_tags", UnsupportedTagPolicy.ERROR, _tag_policy),
    ("runtime_placeholders", True, check_bool),
    ("inline_placeholders", True, check_bool),
    ("placeholder_syntaxes", None, None),
)
NAMES = tuple(name for name, _default, _check in OPTIONS)
DEFAULTS = {name: default for name, default, _check in OPTIONS}
_CHECKS = tuple(check for _name, _default, check in OPTIONS if check is not None)
_NO_SYNTAX = object()


def check(include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
          native_syntax=_NO_SYNTAX):
    """Raise the type error of the first wrong option. A projection step also names the syntax
    its units carry (``native_syntax``), checked right after the requested one."""
    values = (include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders)
    for position, (option_check, value) in enumerate(zip(_CHECKS, values)):
        option_check(value)
        if position == 1 and native_syntax is not _NO_SYNTAX:
            check_exact(native_syntax, TagSyntax)


def checked(include_tags=False, tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
            runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
    """The options, checked, as the keywords to pass on."""
    check(include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders)
    return {
        "include_tags": include_tags,
        "tag_syntax": tag_syntax,
        "unsupported_tags": unsupported_tags,
        "runtime_placeholders": runtime_placeholders,
        "inline_placeholders": inline_placeholders,
        "placeholder_syntaxes": placeholder_syntaxes,
    }


def taken(options):
    """The options taken out of the keyword dictionary ``options`` (defaults for those absent),
    checked; what is left in ``options`` is the read's own."""
    return checked(*[options.pop(name, default) for name, default, _check in OPTIONS])
