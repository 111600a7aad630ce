"""Plural categories for the locale tests.

The plural engine takes ``PluralCategory`` from the document model at first use. Where that
module is not there yet, a stand-in with the same members is installed for these tests only.
"""

import sys
import types

import pytest


def _stub_module():
    from varnu.compat import StrEnum

    class PluralCategory(StrEnum):
        GENERIC = "generic"
        ZERO = "zero"
        ONE = "one"
        TWO = "two"
        FEW = "few"
        MANY = "many"
        OTHER = "other"

    PluralCategory.__module__ = "varnu.data.structure"
    module = types.ModuleType("varnu.data.structure")
    module.PluralCategory = PluralCategory
    return module


@pytest.fixture(scope="session", autouse=True)
def plural_category_class():
    try:
        from varnu.data.structure import PluralCategory
    except ImportError:
        module = _stub_module()
        sys.modules["varnu.data.structure"] = module
        try:
            yield module.PluralCategory
        finally:
            if sys.modules.get("varnu.data.structure") is module:
                del sys.modules["varnu.data.structure"]
        return
    yield PluralCategory
