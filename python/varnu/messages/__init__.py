"""Plural rules and message formats: CLDR plural categories, gettext Plural-Forms and
message-format patterns, offered from one place."""

from varnu.messages.gettext_plural import (
    GettextPluralError,
    GettextPluralRule,
    parse_gettext_plural_forms,
)
from varnu.messages.message_format import (
    ArgumentNode,
    Message,
    MessageFormatError,
    MessageNode,
    MessageOption,
    MessageParser,
    MessageValue,
    PoundNode,
    SelectNode,
    SelectorKind,
    TextNode,
    format_message,
    parse_message,
)
from varnu.messages.plural_rules import (
    CLDR_VERSION,
    DecimalQuantity,
    PluralType,
    gettext_category_indexes,
    gettext_plural_forms,
    plural_category,
)

__all__ = [
    "CLDR_VERSION",
    "ArgumentNode",
    "DecimalQuantity",
    "GettextPluralError",
    "GettextPluralRule",
    "Message",
    "MessageFormatError",
    "MessageNode",
    "MessageOption",
    "MessageParser",
    "MessageValue",
    "PluralType",
    "PoundNode",
    "SelectNode",
    "SelectorKind",
    "TextNode",
    "format_message",
    "gettext_category_indexes",
    "gettext_plural_forms",
    "parse_gettext_plural_forms",
    "parse_message",
    "plural_category",
]
