"""The C++ core reads as a map: its folders include one another without a circle."""

import re
from collections import defaultdict

import pytest

from paths import ROOT

CPP = ROOT / "cpp"
CORE = CPP / "core"
_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def _folder(path):
    return path.parent.relative_to(CPP).as_posix()


def _resolve(source, name):
    for base in (CPP, source.parent):
        candidate = base / name
        if candidate.is_file():
            return candidate.resolve()
    return None


def folder_includes(core=CORE):
    """{folder: {folder it includes: [(file, included name), ...]}} over the core's own headers."""
    edges = defaultdict(lambda: defaultdict(list))
    for source in sorted(core.rglob("*")):
        if source.suffix not in {".hpp", ".cpp", ".inc", ".h"}:
            continue
        for name in _INCLUDE.findall(source.read_text(encoding="utf-8")):
            target = _resolve(source, name)
            if target is None or CORE not in target.parents:
                continue
            here, there = _folder(source), _folder(target)
            if here != there:
                edges[here][there].append((source.relative_to(CPP).as_posix(), name))
    return edges


def folder_cycles(edges):
    """The strongly connected groups of more than one folder (Tarjan, without recursion)."""
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = 0
    for start in sorted(edges):
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(edges.get(child, ())))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                parent = work[-1][0]
                low[parent] = min(low[parent], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))
    return groups


@pytest.mark.parametrize(
    ("edges", "cycles"),
    [
        ({"a": {"b"}, "b": {"c"}}, []),
        ({"a": {"b"}, "b": {"a"}}, [["a", "b"]]),
        ({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}, [["a", "b", "c"]]),
        ({"a": {"b"}, "b": {"a"}, "c": {"d"}, "d": {"c"}}, [["a", "b"], ["c", "d"]]),
    ],
)
def test_the_cycle_finder_finds_loops_of_any_length(edges, cycles):
    assert sorted(folder_cycles(edges)) == cycles


def test_no_two_core_folders_include_each_other():
    edges = folder_includes()
    assert edges, "no includes were read: the core moved"
    found = []
    for group in folder_cycles(edges):
        lines = [
            f"  {a} -> {b}: {edges[a][b][0][0]} includes {edges[a][b][0][1]}"
            for a in group
            for b in group
            if b in edges.get(a, {})
        ]
        found.append(" <-> ".join(group) + "\n" + "\n".join(lines))
    assert not found, "folders of cpp/core include each other:\n" + "\n".join(found)
