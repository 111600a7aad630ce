import varnu.messages
from varnu.messages import gettext_plural, message_format, plural_rules

EXPECTED = [
    "CLDR_VERSION", "ArgumentNode", "DecimalQuantity", "GettextPluralError", "GettextPluralRule",
    "Message", "MessageFormatError", "MessageNode", "MessageOption", "MessageParser",
    "MessageValue", "PluralType", "PoundNode", "SelectNode", "SelectorKind", "TextNode",
    "format_message", "gettext_category_indexes", "gettext_plural_forms",
    "parse_gettext_plural_forms", "parse_message", "plural_category",
]


def test_export_list_in_order():
    assert varnu.messages.__all__ == EXPECTED


def test_names_are_the_modules_own_objects():
    namespace = {}
    exec("from varnu.messages import *", namespace)
    assert sorted(name for name in namespace if name != "__builtins__") == sorted(EXPECTED)
    for name in EXPECTED:
        owner = next(
            module for module in (gettext_plural, message_format, plural_rules)
            if name in module.__all__
        )
        assert getattr(varnu.messages, name) is getattr(owner, name)
    assert varnu.messages.CLDR_VERSION == "48.2"
    assert varnu.messages.gettext_plural is gettext_plural
