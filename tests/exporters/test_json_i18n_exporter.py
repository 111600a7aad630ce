"""JSON i18n export and regeneration through the public modules, read back by the host's json
module and by varnu's own JSON i18n reader."""

import asyncio
import glob
import json
import os
import subprocess
import sys
import tempfile

import pytest

from varnu import parse
from varnu.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from varnu.exporters.json_i18n import export_json_i18n, export_json_i18n_async
from varnu.exporters.json_i18n_regen import regenerate_json_i18n, regenerate_json_i18n_async


def _doc(data, *, target_locale="de", target_locales=(), source_locale="en"):
    return BaseStructure(
        source_locale=source_locale, target_locale=target_locale,
        target_locales=target_locales, data=data,
    )


def _stream(pairs, closed, *, fail_at=None):
    def items():
        try:
            for index, pair in enumerate(pairs):
                if index == fail_at:
                    raise RuntimeError("document failed")
                yield pair
        finally:
            closed.append(True)

    return StreamingStructure(
        source_locale="en", target_locale="de", target_locales=(), items=items()
    )


# ---- export: exact bytes ------------------------------------------------------------------------

EXPORT_BYTES = [
    ("flat", False, {"title": Data(source="Hi", target="Hallo"),
                     "menu.open": Data(source="Open", target="Öffnen")},
     '{\n  "title": "Hallo",\n  "menu.open": "Öffnen"\n}\n'),
    ("nested", True, {"app.title": Data(source="x", target="Hallo"),
                      "ok": Data(source="OK", target=None)},
     '{\n  "app": {\n    "title": "Hallo"\n  },\n  "ok": "OK"\n}\n'),
    ("escapes", False, {"k": Data(source='q"b\\t\t\x01é/\x7f\u2028', target=None)},
     '{\n  "k": "q\\"b\\\\t\\t\\u0001é/\x7f\u2028"\n}\n'),
    ("empty flat", False, {}, "{}\n"),
    ("empty nested", True, {}, "{}\n"),
    ("deep close then sibling", True,
     {"a.b.c": Data(source="1", target=None), "d": Data(source="2", target=None)},
     '{\n  "a": {\n    "b": {\n      "c": "1"\n    }\n  },\n  "d": "2"\n}\n'),
]


@pytest.mark.parametrize("name,nested,data,expected", EXPORT_BYTES, ids=[c[0] for c in EXPORT_BYTES])
def test_export_writes_the_layout_bytes(tmp_path, name, nested, data, expected):
    path = tmp_path / "out.json"
    export_json_i18n(_doc(data), path, nested)
    assert path.read_bytes() == expected.encode("utf-8")


def test_long_text_is_written_as_one_piece(tmp_path):
    text = "é" * 65535 + "\n" + "z" * 70000
    for nested in (False, True):
        path = tmp_path / f"{nested}.json"
        export_json_i18n(_doc({"k": Data(source=text, target=None)}), path, nested)
        assert json.loads(path.read_text("utf-8")) == {"k": text}
        assert '\\n' in path.read_text("utf-8")


# ---- export: the key tree -----------------------------------------------------------------------

TREE_CASES = [
    ("later string replaces object", [("a.b", "1"), ("a", "2")], {"a": "2"}),
    ("later path through a string", [("a", "1"), ("a.b", "2")], {"a": {"b": "2"}}),
    ("later unit wins, first place kept", [("x.y", "1"), ("z", "2"), ("x.y", "3")],
     {"x": {"y": "3"}, "z": "2"}),
    ("shared prefix after a replacement", [("a.b.c", "1"), ("a.b", "2"), ("a.b.d", "3")],
     {"a": {"b": {"d": "3"}}}),
    ("empty components kept", [("a..b", "1"), ("a.b.", "2")], {"a": {"": {"b": "1"}, "b": {"": "2"}}}),
    ("keys leave an object and come back", [("a.x", "1"), ("b.y", "2"), ("a.z", "3"), ("b.w", "4")],
     {"a": {"x": "1", "z": "3"}, "b": {"y": "2", "w": "4"}}),
    ("a key comes back after others", [("a.x", "1"), ("b.y", "2"), ("a.z", "3"), ("a.x", "5")],
     {"a": {"x": "5", "z": "3"}, "b": {"y": "2"}}),
    ("a value replaced by a branch after others", [("a.x", "1"), ("b", "2"), ("a.x.y", "3")],
     {"a": {"x": {"y": "3"}}, "b": "2"}),
]


@pytest.mark.parametrize("name,units,expected", TREE_CASES, ids=[c[0] for c in TREE_CASES])
def test_nested_tree_rules(tmp_path, name, units, expected):
    closed = []
    doc = _stream([(key, Data(source=text, target=None)) for key, text in units], closed)
    path = tmp_path / "out.json"
    export_json_i18n(doc, path)
    assert json.loads(path.read_text("utf-8")) == expected
    assert list(json.loads(path.read_text("utf-8"))) == list(expected)
    assert closed == [True]


def test_json_path_array_drives_the_nested_key(tmp_path):
    unit = Data(source="v", target=None, extensions={"json_path": '["a.b", "c"]'})
    path = tmp_path / "out.json"
    export_json_i18n(_doc({"ignored": unit}), path)
    assert json.loads(path.read_text("utf-8")) == {"a.b": {"c": "v"}}
    empty = Data(source="v", target=None, extensions={"json_path": "[]"})
    with pytest.raises(ValueError, match="at least one component"):
        export_json_i18n(_doc({"k": empty}), tmp_path / "e.json")
    assert not (tmp_path / "e.json").exists()


PATH_REFUSALS = [
    ("257 levels", ".".join("k" * 257), ValueError, "JSON path exceeds the 256-level safety limit"),
    ("not a pair", ("k",), TypeError, "tuple"),
    ("not a unit", ("k", "text"), TypeError, "Data"),
]


@pytest.mark.parametrize("name,bad,error,message", PATH_REFUSALS, ids=[c[0] for c in PATH_REFUSALS])
def test_unit_refusals_write_nothing_and_close_the_stream(tmp_path, name, bad, error, message):
    # The refused unit comes after a good one, in the batch that crosses into the spool.
    pair = bad if isinstance(bad, tuple) else (bad, Data(source="s", target=None))
    closed = []
    path = tmp_path / "out.json"
    with pytest.raises(error, match=message):
        export_json_i18n(_stream([("ok", Data(source="s", target=None)), pair], closed), path)
    assert not path.exists() and closed == [True]


def test_a_path_of_256_levels_is_written(tmp_path):
    path = tmp_path / "out.json"
    export_json_i18n(_doc({".".join("k" * 256): Data(source="deep", target=None)}), path)
    value = json.loads(path.read_text("utf-8"))
    for _ in range(256):
        value = value["k"]
    assert value == "deep"


# The spooled roads: a nested file, and flat files per locale.
@pytest.mark.parametrize("nested,locales,name", [(True, (), "out.json"), (False, ("de", "fr"), "out")])
def test_cancellation_is_asked_before_each_spooled_unit(tmp_path, nested, locales, name):
    import threading

    from varnu.exporters.json_i18n import _export_json_i18n
    from varnu.io.atomic import AsyncExportCancelled

    event = threading.Event()

    def items():
        yield "0", Data(source="s", target=None)
        event.set()
        # Never looked at: the export stops before the unit after the event was set.
        yield "1", "not a unit"

    doc = StreamingStructure(
        source_locale="en", target_locale=None if locales else "de", target_locales=locales, items=items()
    )
    path = tmp_path / name
    with pytest.raises(AsyncExportCancelled):
        _export_json_i18n(doc, path, nested, event)
    assert not path.exists()


TEXT_RULE_UNITS = {
    "plain": Data(source="S1", target="T1"),
    "empty plain": Data(source="S2", target=""),
    "no target": Data(source="S3", target=None),
    "one per-locale": Data(source="S4", target="T4", targets={"fr": TargetData(text="F4")}),
    "empty per-locale": Data(source="S5", target="T5", targets={"de": TargetData(text="")}),
    "absent per-locale": Data(source="S6", target="T6", targets={"de": TargetData(text=None)}),
    "two per-locale": Data(source="S7", target="T7", targets={
        "de": TargetData(text="D7"), "fr": TargetData(text="F7")}),
}


@pytest.mark.parametrize("locale", ["de", "fr", ""])
def test_every_road_takes_the_texts_of_the_rule(tmp_path, locale):
    from varnu.exporters.json_i18n import _iter_flat_rows

    expected = dict(_iter_flat_rows(iter(TEXT_RULE_UNITS.items()), locale))
    # The direct flat road and the spooled nested one (no key holds a full stop).
    for nested in (False, True):
        path = tmp_path / f"{nested}.json"
        export_json_i18n(_doc(dict(TEXT_RULE_UNITS), target_locale=locale), path, nested=nested)
        assert json.loads(path.read_text("utf-8")) == expected, nested
    # The empty selected locale is a locale like any other: no per-locale target has it.
    assert list(expected.values()) == {
        "de": ["T1", "S2", "S3", "T4", "S5", "S6", "D7"],
        "fr": ["T1", "S2", "S3", "F4", "T5", "T6", "F7"],
        "": ["T1", "S2", "S3", "T4", "T5", "T6", "T7"],
    }[locale]


# ---- export: locales and outputs ----------------------------------------------------------------

def _two_locale_doc(target_locale=None, target_locales=("de", "fr")):
    return _doc({
        "a": Data(source="A", target="legacy", targets={
            "de": TargetData(text="A-de"), "fr": TargetData(text="")}),
        "b": Data(source="B", target=None, targets={"fr": TargetData(text="B-fr")}),
    }, target_locale=target_locale, target_locales=target_locales)


def _per_locale_tree(pairs, locale):
    tree = {}
    for key, unit in pairs:
        a, b, c = key.split(".")
        entry = unit.targets.get(locale)
        tree.setdefault(a, {}).setdefault(b, {})[c] = (
            (entry.text if entry is not None else unit.target) or unit.source)
    return tree


def test_large_out_of_order_tree_per_locale(tmp_path):
    # Enough text for the nested spool to sort its values in several runs; keys leave their
    # objects and come back, and in the second document one key comes back at the end.
    pad = "x" * 120
    pairs = []
    for i in range(30000):
        targets = {"de": TargetData(text=f"de{i}{pad}")}
        if i % 3:
            targets["fr"] = TargetData(text="" if i % 5 == 0 else f"fr{i}{pad}")
        pairs.append((f"s{i % 7}.g{(i // 7) % 50}.k{i}",
                      Data(source=f"src{i}{pad}", target=f"plain{i}{pad}", targets=targets)))
    again = pairs + [("s0.g0.k0", Data(source="again", target=None))]
    for name, units in (("direct", pairs), ("key again", again)):
        doc = StreamingStructure(source_locale="en", target_locale=None,
                                 target_locales=("de", "fr"), items=iter(units))
        export_json_i18n(doc, tmp_path / name)
        for locale in ("de", "fr"):
            expected = json.dumps(_per_locale_tree(units, locale), indent=2, ensure_ascii=False)
            written = (tmp_path / name / f"{locale}.json").read_text("utf-8")
            assert written == expected + "\n", (name, locale)


def test_one_file_per_locale_in_a_directory(tmp_path):
    out = tmp_path / "out"
    export_json_i18n(_two_locale_doc(), out, nested=False)
    assert sorted(os.listdir(out)) == ["de.json", "fr.json"]
    assert json.loads((out / "de.json").read_text()) == {"a": "A-de", "b": "B"}
    # An empty per-locale text shows the source, not the plain target.
    assert json.loads((out / "fr.json").read_text()) == {"a": "A", "b": "B-fr"}


@pytest.mark.parametrize("target_locale,target_locales,message", [
    (None, ("de", "fr"), "needs a target locale or directory output"),
    (None, ("de", "DE"), "Target locales produce colliding JSON filenames"),
    (None, ("de", "a/b"), "Unsafe target locale for JSON filename: 'a/b'"),
    (None, ("de",) * 257, "JSON i18n export supports at most 256 target locales"),
])
def test_locale_errors_before_anything_is_written(tmp_path, target_locale, target_locales, message):
    closed = []
    doc = _two_locale_doc(target_locale, target_locales)
    path = tmp_path / ("out.json" if "directory" in message else "out")
    with pytest.raises(ValueError, match=message):
        export_json_i18n(doc, path)
    assert os.listdir(tmp_path) == []


def test_empty_selected_locale_takes_the_first(tmp_path):
    path = tmp_path / "one.json"
    export_json_i18n(_two_locale_doc(target_locale=""), path, nested=False)
    assert json.loads(path.read_text()) == {"a": "A-de", "b": "B"}


def test_failed_stream_commits_nothing_and_closes(tmp_path):
    spools = os.path.join(tempfile.gettempdir(), "varnu-json-i18n-export-*")
    before = set(glob.glob(spools))
    for nested in (False, True):
        closed = []
        path = tmp_path / "out.json"
        path.write_text("old")
        doc = _stream([(str(i), Data(source="s", target=None)) for i in range(5)], closed, fail_at=3)
        with pytest.raises(RuntimeError, match="document failed"):
            export_json_i18n(doc, path, nested)
        assert path.read_text() == "old" and closed == [True]
    assert set(glob.glob(spools)) <= before


def test_async_export_and_round_trip(tmp_path):
    original = tmp_path / "orig.json"
    original.write_text('{"menu": {"open": "Open", "close": "Close"}, "title": "T"}', "utf-8")
    doc = parse.json_i18n(str(original), "en")
    out = tmp_path / "out.json"
    asyncio.run(export_json_i18n_async(doc, out))
    again = parse.json_i18n(str(out), "en")
    assert [(k, u.source) for k, u in again.data.items()] == [(k, u.source) for k, u in doc.data.items()]


# ---- regeneration -------------------------------------------------------------------------------

REAL = (
    '\ufeff{\r\n  "app": {"title": "Hello", "count": 1.0E+2, "neg": -0, "on": true, "none": null},\r\n'
    '  "list": ["x", "y", {"k": "in"}, 3],\r\n'
    '  "esc\\u00e9": "caf\\u00e9 \\"q\\" \\n \\ud83d\\ude00",\r\n'
    '  "astral": "\U0001F600", "empty": {}, "arr": [ ]\r\n}\r\n\r\n'
)


def test_regeneration_of_a_real_shaped_file(tmp_path):
    original = tmp_path / "orig.json"
    original.write_bytes(REAL.encode("utf-8"))
    doc = _doc({
        "app.title": Data(source="Hello", target="Hallo\t<é>"),
        "list": Data(source="x", target="L"),
        "list.k": Data(source="in", target=""),
        "astral": Data(source="", target=None),
    })
    out = tmp_path / "out.json"
    regenerate_json_i18n(doc, original, out)
    text = out.read_bytes().decode("utf-8")
    assert text.startswith("{\n") and text.endswith("}\n") and not text.endswith("\n\n")
    assert '"count": 1.0E+2' in text and '"neg": -0' in text
    assert '"esc\\u00e9": "caf\\u00e9 \\"q\\" \\n \\ud83d\\ude00"' in text
    assert '"title": "Hallo\\t<é>"' in text
    tree = json.loads(text)
    assert tree == {
        "app": {"title": "Hallo\t<é>", "count": 100.0, "neg": 0, "on": True, "none": None},
        "list": ["L", "L", {"k": ""}, 3],
        "esc\u00e9": 'caf\u00e9 "q" \n \U0001F600',
        "astral": "\U0001F600", "empty": {}, "arr": [],
    }
    # varnu's reader finds every string again: translations where given, the original's strings
    # elsewhere; members keep their order at every level.
    before = parse.json_i18n(str(original), "en").data
    after = parse.json_i18n(str(out), "en").data
    assert list(after) == list(before)
    translated = {"app.title": "Hallo\t<é>", "list": "L", "list.k": ""}
    for unit_id, unit in after.items():
        expected = translated.get(unit_id, before[unit_id].source)
        assert unit.source == expected, unit_id

    pairs = lambda path: json.loads(path.read_text("utf-8-sig"), object_pairs_hook=list)
    names = lambda tree: [(k, names(v) if isinstance(v, list) and v and isinstance(v[0], tuple) else None)
                          for k, v in tree]
    assert names(pairs(out)) == names(pairs(original))


LAYOUTS = [
    (2, '{\n  "a": 1,\n  "b": [\n    true,\n    {\n      "c": "x"\n    }\n  ],\n  "d": {},\n  "e": []\n}\n'),
    (0, '{\n"a": 1,\n"b": [\ntrue,\n{\n"c": "x"\n}\n],\n"d": {},\n"e": []\n}\n'),
    (-4, '{\n"a": 1,\n"b": [\ntrue,\n{\n"c": "x"\n}\n],\n"d": {},\n"e": []\n}\n'),
]


@pytest.mark.parametrize("indent,expected", LAYOUTS)
def test_regeneration_layout(tmp_path, indent, expected):
    original = tmp_path / "orig.json"
    original.write_text('{"a":1,"b":[true,{"c":"x"}],"d":{},"e":[ ]}', "utf-8")
    out = tmp_path / "out.json"
    regenerate_json_i18n(_doc({}), original, out, indent=indent)
    assert out.read_bytes() == expected.encode()


def test_multilingual_file_rewrites_clones_and_appends(tmp_path):
    before = set(glob.glob(os.path.join(tempfile.gettempdir(), "varnu-json-i18n-regen-*")))
    original = tmp_path / "orig.json"
    original.write_text(
        '{"en": {"k": "s", "n": 1}, "fr_FR": {"k": "old"}, "it": "gone", "meta": {"k": "m"}}', "utf-8")
    doc = BaseStructure(
        source_locale="en", target_locale=None, target_locales=("fr-FR", "it", "de"),
        data={"k": Data(source="s", targets={
            "fr-FR": TargetData(text="t"), "it": TargetData(text="i"), "de": TargetData(text="u")})},
    )
    out = tmp_path / "out.json"
    regenerate_json_i18n(doc, original, out)
    assert json.loads(out.read_text("utf-8")) == {
        "en": {"k": "s", "n": 1}, "fr_FR": {"k": "t"}, "it": {"k": "i", "n": 1},
        "meta": {"k": "m"}, "de": {"k": "u", "n": 1},
    }
    assert set(glob.glob(os.path.join(tempfile.gettempdir(), "varnu-json-i18n-regen-*"))) <= before


MALFORMED = [
    ("array root", "[1]", TypeError, "Expected JSON object at translation root"),
    ("empty file", "", TypeError, "Expected JSON object at translation root"),
    ("extra data", '{"a": "b"} x', ValueError, "Extra data after the top-level JSON object at character offset 11"),
    ("truncated", '{"a": {"b": "c"', ValueError, "at character offset"),
    ("deep", '{"a":' + "[" * 300 + "]" * 300 + "}", ValueError, "256-level safety limit"),
    ("bad separator", '{"a": "b" "c": 1}', ValueError, "Expected ',' or '}' in top-level JSON object"),
]


@pytest.mark.parametrize("name,content,error,message", MALFORMED, ids=[c[0] for c in MALFORMED])
def test_malformed_originals_fail_without_output(tmp_path, name, content, error, message):
    original = tmp_path / "orig.json"
    original.write_text(content, "utf-8")
    out = tmp_path / "out.json"
    with pytest.raises(error, match=message) as raised:
        regenerate_json_i18n(_doc({"a": Data(source="b", target="c")}), original, out)
    if error is ValueError:
        assert isinstance(raised.value, json.JSONDecodeError)
    assert not out.exists()
    assert sorted(os.listdir(tmp_path)) == ["orig.json"]


HOSTILE = [
    ("invalid UTF-8", b'{"a": "\xff"}', UnicodeDecodeError, "can't decode byte 0xff"),
    ("encoded surrogate", b'{"a": "\xed\xa0\x80"}', UnicodeDecodeError, "can't decode"),
    ("number root", b"12", TypeError, "Expected JSON object at translation root"),
    ("string root", b'"a"', TypeError, "Expected JSON object at translation root"),
    ("extra root", b'{"a": "b"}{}', ValueError, "Extra data after the top-level JSON object"),
    # Validation counts nesting from each top-level value, the rewrite from the root: this one
    # passes the first pass and fails half way through the output.
    ("nesting past the cap in the rewrite", b'{"a":' + b"[" * 257 + b"]" * 257 + b"}", ValueError,
     "JSON nesting exceeds the 256-level safety limit"),
    ("string past the capture limit", b'{"a": "' + b"x" * (64 * 1024 * 1024 + 1) + b'"}', ValueError,
     "67108864-byte safety limit"),
]


@pytest.mark.parametrize("name,content,error,message", HOSTILE, ids=[c[0] for c in HOSTILE])
def test_hostile_originals_fail_clearly_without_output(tmp_path, name, content, error, message):
    original = tmp_path / "orig.json"
    original.write_bytes(content)
    out = tmp_path / "out.json"
    out.write_bytes(b"before")
    with pytest.raises(error, match=message):
        regenerate_json_i18n(_doc({"a": Data(source="b", target="c")}), original, out)
    assert out.read_bytes() == b"before"
    assert sorted(os.listdir(tmp_path)) == ["orig.json", "out.json"]


@pytest.mark.parametrize("kwargs,message", [
    ({"indent": 33}, "JSON indentation exceeds the 32-space safety limit"),
    ({"target_locale": "x" * 1025}, "JSON i18n locale exceeds the 1024-character safety limit"),
])
def test_regeneration_argument_limits(tmp_path, kwargs, message):
    original = tmp_path / "orig.json"
    original.write_text('{"a": "b"}', "utf-8")
    with pytest.raises(ValueError, match=message):
        regenerate_json_i18n(_doc({}), original, tmp_path / "out.json", **kwargs)


def test_path_limit_fails_the_regeneration_and_closes_the_stream(tmp_path):
    original = tmp_path / "orig.json"
    original.write_text('{"a": "b"}', "utf-8")
    closed = []
    doc = _stream([(".".join(["p"] * 257), Data(source="s", target="t"))], closed)
    with pytest.raises(ValueError, match="JSON path exceeds the 256-level safety limit"):
        regenerate_json_i18n(doc, original, tmp_path / "out.json")
    assert closed == [True] and not (tmp_path / "out.json").exists()


INDEX_REFUSALS = [
    ("not a pair", ("k",), TypeError, "tuple\\[str, varnu.data.structure.Data\\]"),
    ("json_path not a string", ("k", Data(source="s", target="t", extensions={"json_path": 3})),
     TypeError, "str"),
    ("json_path not JSON", ("k", Data(source="s", target="t", extensions={"json_path": "[x"})),
     json.JSONDecodeError, "Expecting value"),
    ("component too long", ("a." + "x" * (64 * 1024 * 1024 + 1), Data(source="s", target="t")),
     ValueError, "JSON path component exceeds the 64-million-character safety limit"),
]


@pytest.mark.parametrize("name,pair,error,message", INDEX_REFUSALS, ids=[c[0] for c in INDEX_REFUSALS])
def test_units_refused_by_the_index_fail_the_regeneration(tmp_path, name, pair, error, message):
    original = tmp_path / "orig.json"
    original.write_text('{"a": "b"}', "utf-8")
    closed = []
    # After a good unit, in the same batch.
    doc = _stream([("a", Data(source="b", target="c")), pair], closed)
    with pytest.raises(error, match=message):
        regenerate_json_i18n(doc, original, tmp_path / "out.json")
    assert closed == [True] and not (tmp_path / "out.json").exists()


def test_regeneration_asks_for_cancellation_before_each_indexed_unit(tmp_path):
    import threading

    from varnu.exporters.json_i18n_regen import _regenerate_json_i18n
    from varnu.io.atomic import AsyncExportCancelled

    original = tmp_path / "orig.json"
    original.write_text('{"a": "b"}', "utf-8")
    event = threading.Event()

    def items():
        yield "a", Data(source="b", target="c")
        event.set()
        # Indexed, it would fail to decode; the regeneration stops before it.
        yield "k", Data(source="s", target="t", extensions={"json_path": "[x"})

    doc = StreamingStructure(source_locale="en", target_locale="de", target_locales=(), items=items())
    with pytest.raises(AsyncExportCancelled):
        _regenerate_json_i18n(
            doc, original, tmp_path / "out.json", target_locale=None, indent=2, cancellation=event
        )
    assert not (tmp_path / "out.json").exists()


def test_async_regeneration_cancelled_leaves_nothing(tmp_path):
    original = tmp_path / "orig.json"
    original.write_text(json.dumps({f"k{i}": "v" for i in range(200000)}), "utf-8")
    doc = _doc({f"k{i}": Data(source="v", target="w") for i in range(200000)})
    out = tmp_path / "out.json"
    before = set(glob.glob(os.path.join(tempfile.gettempdir(), "varnu-json-i18n-regen-*")))

    async def run():
        task = asyncio.ensure_future(regenerate_json_i18n_async(doc, original, out))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())
    assert sorted(os.listdir(tmp_path)) == ["orig.json"]
    assert set(glob.glob(os.path.join(tempfile.gettempdir(), "varnu-json-i18n-regen-*"))) <= before


def test_deeply_nested_original_does_not_crash(tmp_path):
    original = tmp_path / "orig.json"
    original.write_text('{"a":' + "[" * 200000, "utf-8")
    code = (
        "import sys; sys.path.insert(0, %r)\n"
        "from varnu.data.structure import BaseStructure\n"
        "from varnu.exporters.json_i18n_regen import regenerate_json_i18n\n"
        "d = BaseStructure(source_locale='en', target_locale='de', data={})\n"
        "try:\n    regenerate_json_i18n(d, %r, %r)\nexcept ValueError as e:\n    print('ok', e)\n"
    ) % (os.path.join(os.path.dirname(__file__), "..", "..", "python"), str(original),
         str(tmp_path / "out.json"))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 and done.stdout.startswith("ok"), done.stderr
