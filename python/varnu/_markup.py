"""Markup written by the model's renderers, and the attribute names of placeholder codes.

One definition each, used by the content model's renderers, the raw row projection and the
native placeholder engine (which escapes a placeholder's recorded markup through `escape_text`
and names its code attributes from `PLACEHOLDER_ATTRIBUTE_PREFIX`).
"""

from html import escape as _html_escape

__all__ = [
    "PLACEHOLDER_ATTRIBUTE_PREFIX",
    "PLACEHOLDER_TOKEN",
    "attribute",
    "escape_attribute",
    "escape_text",
]

# Every attribute of a projected placeholder code begins with this; renderers leave such
# attributes out of written markup.
PLACEHOLDER_ATTRIBUTE_PREFIX = "varnu.placeholder."
# The text a placeholder code stands for in the plain text.
PLACEHOLDER_TOKEN = PLACEHOLDER_ATTRIBUTE_PREFIX + "token"


def escape_text(value):
    """The text form of the markup escape: &, < and >; quotes stay as they are."""
    return _html_escape(value, quote=False)


def escape_attribute(value):
    """The attribute form: as the text form, and the double quote and the apostrophe as well."""
    return _html_escape(value, quote=True)


def attribute(name, value):
    """One attribute as written after an element name: a blank, ``name``, and the escaped value
    in double quotes. ``name`` is written as given."""
    return " " + name + '="' + _html_escape(value, quote=True) + '"'
