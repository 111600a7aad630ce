"""The Office modules import one another without a circle, read from their source: an import
inside a function counts as much as one at the top, since either ties the two modules."""

import pytest

from graph_circles import circles, import_graph, package_modules

PACKAGE = "varnu.office"


def _office_graph():
    return {name: {target for target in targets if target.startswith(PACKAGE)}
            for name, targets in import_graph().items() if name == PACKAGE or name.startswith(PACKAGE + ".")}


@pytest.mark.parametrize("graph, found", [
    ({"a": {"b"}, "b": {"a"}, "c": {"a"}}, [["a", "b"]]),
    ({"a": {"b"}, "b": {"c"}, "c": set()}, []),
    ({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"d"}}, [["a", "b", "c"]]),
])
def test_the_circle_finder(graph, found):
    assert circles(graph) == found


def test_an_import_inside_a_function_is_seen(tmp_path):
    files = {"__init__.py": "", "office/__init__.py": "", "office/backend.py": "", "office/errors.py": "",
             "office/x.py": "def f():\n    from varnu.office import backend\n    from . import errors\n"}
    for name, text in files.items():
        path = tmp_path / "varnu" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    graph = import_graph(package_modules(tmp_path / "varnu"))
    assert graph["varnu.office.x"] == {"varnu.office.backend", "varnu.office.errors"}


def test_no_import_circle_among_the_office_modules():
    graph = _office_graph()
    assert "varnu.office.process" in graph and graph["varnu.office._reinsert"]
    assert circles(graph) == []
