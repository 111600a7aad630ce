"""The Office modules import one another without a circle, read from their source: an import
inside a function counts as much as one at the top, since either ties the two modules."""

import ast
import pathlib

import pytest

import varnu.office

PACKAGE = "varnu.office"
FOLDER = pathlib.Path(varnu.office.__file__).resolve().parent


def _module_name(path):
    relative = path.relative_to(FOLDER).with_suffix("")
    parts = [part for part in relative.parts if part != "__init__"]
    return ".".join([PACKAGE] + parts)


def _modules():
    return {_module_name(path): path for path in FOLDER.rglob("*.py")}


def _imported(tree, name, modules):
    """The Office modules that the module ``name`` imports anywhere in its source."""
    package = name if name in modules and modules[name].name == "__init__.py" else name.rpartition(".")[0]
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.split(".")
                anchor = anchor[:len(anchor) - node.level + 1]
                base = ".".join(anchor + ([base] if base else []))
            for alias in node.names:
                # `from package import module` names the module; any other name, the package.
                found.add(base + "." + alias.name if base + "." + alias.name in modules else base)
    return {module for module in found if module in modules and module != name}


def _graph():
    modules = _modules()
    return {name: _imported(ast.parse(path.read_text(), str(path)), name, modules) for name, path in modules.items()}


def _circles(graph):
    """Every group of modules that reach one another through their imports (Tarjan)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for target in sorted(graph[node]):
            if target not in index:
                visit(target)
                low[node] = min(low[node], low[target])
            elif target in on_stack:
                low[node] = min(low[node], index[target])
        if low[node] == index[node]:
            group = set()
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.add(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return groups


@pytest.mark.parametrize("graph, circles", [
    ({"a": {"b"}, "b": {"a"}, "c": {"a"}}, [["a", "b"]]),
    ({"a": {"b"}, "b": {"c"}, "c": set()}, []),
    ({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"d"}}, [["a", "b", "c"]]),
])
def test_the_circle_finder(graph, circles):
    assert _circles(graph) == circles


def test_an_import_inside_a_function_is_seen():
    tree = ast.parse("def f():\n    from varnu.office import backend\n    from . import errors\n")
    modules = {"varnu.office": FOLDER / "__init__.py", "varnu.office.backend": FOLDER / "backend.py",
               "varnu.office.errors": FOLDER / "errors.py", "varnu.office.x": FOLDER / "x.py"}
    assert _imported(tree, "varnu.office.x", modules) == {"varnu.office.backend", "varnu.office.errors"}


def test_no_import_circle_among_the_office_modules():
    graph = _graph()
    assert "varnu.office.process" in graph and graph["varnu.office._reinsert"]
    assert _circles(graph) == []
