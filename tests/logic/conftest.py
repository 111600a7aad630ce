import pytest

from varnu.data.structure import BaseStructure, Data


@pytest.fixture
def make_document():
    """A document from (unit id, Data or source text) pairs."""

    def make(*units, **header):
        data = {}
        for unit_id, unit in units:
            data[unit_id] = unit if isinstance(unit, Data) else Data(source=unit)
        header.setdefault("source_locale", "en")
        header.setdefault("target_locale", None)
        return BaseStructure(data=data, **header)

    return make
