"""Markup written on the Python side, and the attribute names of placeholder codes.

One definition each, used by the raw row projection, the content model and the native
placeholder engine (which names its code attributes from `PLACEHOLDER_ATTRIBUTE_PREFIX`). The
segment renderer itself is the core's (cpp/core/markup), with the same escapes
(cpp/core/text/escape.hpp); the tests check these copies against them.
"""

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


# The host's standard HTML escape, written out so that importing the model does not import the
# html package and its entity tables.


def escape_text(value):
    """The text form of the markup escape: &, < and >; quotes stay as they are."""
    return value.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def escape_attribute(value):
    """The attribute form: as the text form, and the double quote and the apostrophe as well."""
    return (
        value.replace("&", "&amp;")
        .replace("<", "&lt;")
        .replace(">", "&gt;")
        .replace('"', "&quot;")
        .replace("'", "&#x27;")
    )


def attribute(name, value):
    """One attribute as written after an element name: a blank, ``name``, and the escaped value
    in double quotes. ``name`` is written as given."""
    return " " + name + '="' + escape_attribute(value) + '"'
