import pytest

from varnu.data.structure import PluralCategory


@pytest.fixture(scope="session")
def plural_category_class():
    return PluralCategory
