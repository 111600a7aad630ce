"""Reading JSON i18n files: the key index, the extractor and both reading roads."""

import asyncio
import json
import os
import subprocess
import sys
import tempfile
import threading

import pytest

from varnu.data.structure import Data, Meta, TargetData, TranslationStatus
from varnu.parsers.json_i18n import JsonI18nExtractor
from varnu.parsers.json_i18n.extraction import _JsonI18nIndex
from varnu.parsers.json_i18n.streaming import LocaleRoot
from varnu.types.content import TagSyntax

from paths import PYTHON_DIR

NEW = TranslationStatus.NEW
TRANSLATED = TranslationStatus.TRANSLATED


@pytest.fixture
def files(tmp_path):
    def write(name, content):
        path = tmp_path / name
        path.write_text(content if isinstance(content, str) else json.dumps(content), "utf-8")
        return str(path)

    return write


@pytest.fixture
def spool_dir(tmp_path, monkeypatch):
    """Where the index puts its temporary directories, to see that they are gone."""
    spool = tmp_path / "spool"
    spool.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(spool))
    return spool


# ---- the key index ----


def test_keys_repeat_with_suffixes_counted_per_scope(files, spool_dir):
    source = files(
        "en.json", '{"a": "1", "a#2": "2", "a": "3", "a": {"b": "4"}, "a.b": "5", "a": "6"}'
    )
    de = files("de.json", '{"a": "D1", "a": "D2", "a": "D3", "a.b": "D4", "a": "D5"}')
    with _JsonI18nIndex() as index:
        index.add_target_file("de", de)
        rows = [(key, path, text, index.targets_for(key)) for key, path, text in index.iter_source_file(source)]
        assert index._next_suffix("source", "a") == 5
        assert index._unique_key("source", "b") == "b"
        assert index._unique_key("source", "b") == "b#2"
    assert rows == [
        ("a", ("a",), "1", {"de": "D1"}),
        ("a#2", ("a#2",), "2", {"de": "D2"}),
        ("a#3", ("a",), "3", {"de": "D3"}),
        ("a.b", ("a", "b"), "4", {"de": "D4"}),
        ("a.b#2", ("a.b",), "5", {}),
        ("a#4", ("a",), "6", {"de": "D5"}),
    ]
    assert list(spool_dir.iterdir()) == []


def test_a_second_file_for_one_locale_replaces_and_renumbers(files):
    with _JsonI18nIndex() as index:
        index.add_target_file("de", files("de1.json", '{"a": "1", "a": "2", "b": "B"}'))
        index.add_target_file("de", files("de2.json", '{"a": "x", "a": "y"}'))
        index.add_target_file("fr", files("fr.json", '{"a": "F"}'))
        assert index.targets_for("a") == {"de": "x", "fr": "F"}
        assert index.targets_for("a#2") == {"de": "y"}
        assert index.targets_for("b") == {"de": "B"}
        assert index.targets_for("missing") == {}


def test_multilingual_members_are_keyed_below_the_member(files):
    path = files("app.json", '{"en": {"hi": "Hello", "hi": "Twice"}, "de": {"hi": "Hallo", "hi": "Zwei"}}')
    with _JsonI18nIndex() as index:
        index.add_multilingual_targets(path, (LocaleRoot("de", "de", 1),))
        assert [(key, index.targets_for(key)) for key, _, _ in index.iter_multilingual_source(path, LocaleRoot("en", "en", 1))] == [
            ("hi", {"de": "Hallo"}),
            ("hi#2", {"de": "Zwei"}),
        ]


def test_the_directory_goes_on_every_exit(files, spool_dir):
    bad = files("bad.json", '{"a": "x", }')
    with pytest.raises(json.JSONDecodeError):
        with _JsonI18nIndex() as index:
            index.add_target_file("de", bad)
    with pytest.raises(KeyError):
        with _JsonI18nIndex() as index:
            raise KeyError("block")
    index = _JsonI18nIndex()
    del index
    assert list(spool_dir.iterdir()) == []


def test_the_index_may_be_used_from_another_thread(files):
    path = files("en.json", '{"a": "x", "a": "y"}')
    with _JsonI18nIndex() as index:
        found = []
        worker = threading.Thread(target=lambda: found.extend(index.iter_source_file(path)))
        worker.start()
        worker.join()
        assert [key for key, _, _ in found] == ["a", "a#2"]


# A read in a fresh interpreter whose TMPDIR is the test's own. It notes the spool directories in
# the temporary folder while the read is under way (`during`, where the caller can see that
# moment) and once the read has returned or failed (`after`), and the error the read raised.
_SPOOL_CHILD = r"""
import asyncio, json, os, sys, tempfile
import varnu.parse, varnu.parse.async_, varnu.stream
SRC, TGT, BAD = sys.argv[1:4]

def spools():
    return sorted(name for name in os.listdir(tempfile.gettempdir()) if name.startswith("varnu-"))

during = error = None
try:
{read}
except Exception as exc:
    error = type(exc).__name__
print(json.dumps([during, spools(), error]))
"""

_CANCELLED = """
async def main():
    started = asyncio.Event()

    async def read():
        global during
        async with varnu.parse.async_.json_i18n(SRC, target_filepath=TGT) as items:
            async for _ in items:
                during = spools()
                started.set()
                await asyncio.sleep(60)

    task = asyncio.create_task(read())
    await started.wait()
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass

asyncio.run(main())
"""


@pytest.mark.parametrize(
    ("read", "error", "left_open"),
    [
        pytest.param("varnu.parse.json_i18n(SRC, target_filepath=TGT, progress=False)", None, False,
                     id="whole read"),
        pytest.param(
            "items = iter(varnu.stream.json_i18n(SRC, target_filepath=TGT).items)\n"
            "next(items)\nduring = spools()\nassert len(list(items)) == 2999",
            None, False, id="streamed to the end",
        ),
        pytest.param("varnu.parse.json_i18n(SRC, target_filepath=BAD, progress=False)",
                     "JSONDecodeError", False, id="target fails midway"),
        pytest.param(
            "next(iter(varnu.stream.json_i18n(SRC, target_filepaths={'de': TGT, 'fr': BAD}).items))",
            "JSONDecodeError", False, id="second target fails",
        ),
        pytest.param(
            "items = iter(varnu.stream.json_i18n(SRC, target_filepath=TGT).items)\n"
            "next(items)\nduring = spools()\nitems.close()",
            None, False, id="stream closed midway",
        ),
        pytest.param(_CANCELLED, None, False, id="async read cancelled"),
        # Still open when the interpreter ends: only the exit can take it.
        pytest.param(
            "items = iter(varnu.stream.json_i18n(SRC, target_filepath=TGT).items)\n"
            "next(items)\nduring = spools()",
            None, True, id="stream left open at exit",
        ),
    ],
)
def test_no_index_directory_outlives_a_read(tmp_path, read, error, left_open):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    leaves = {f"k{i}": f"Text {i}" for i in range(3000)}
    paths = [tmp_path / name for name in ("en.json", "de.json", "bad.json")]
    paths[0].write_text(json.dumps(leaves), "utf-8")
    paths[1].write_text(json.dumps({key: text + " de" for key, text in leaves.items()}), "utf-8")
    # Well formed for thousands of leaves, so the index fails well after it began.
    paths[2].write_text(json.dumps(leaves)[:-1] + ', "broken": }', "utf-8")
    code = _SPOOL_CHILD.format(read="\n".join("    " + line for line in read.strip().splitlines()))
    done = subprocess.run(
        [sys.executable, "-c", code, *map(str, paths)],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "PYTHONPATH": str(PYTHON_DIR), "TMPDIR": str(temporary)},
    )
    assert done.returncode == 0, done.stderr[-2000:]
    during, after, raised = json.loads(done.stdout.splitlines()[-1])
    assert raised == error
    if during is not None:
        # The index lives in the caller's temporary folder while it is read.
        assert len(during) == 1 and during[0].startswith("varnu-json-i18n-"), during
    assert after == (during if left_open else [])
    assert sorted(path.name for path in temporary.iterdir()) == []


# ---- the extractor ----


def _items(extractor):
    return list(extractor.extract())


def _header(extractor):
    return (
        extractor.source_locale,
        extractor.source_language,
        extractor.target_locale,
        extractor.target_language,
        extractor.target_locales,
        extractor.target_languages,
    )


SOURCE = {"menu": {"file": {"open": "Open", "save": "Save"}}, "empty": "", "count": 3}


def test_a_unit_per_source_string(files):
    items = _items(JsonI18nExtractor(files("en.json", SOURCE)))
    assert [key for key, _ in items] == ["menu.file.open", "menu.file.save", "empty"]
    assert items[0][1] == Data(
        source="Open",
        target=None,
        targets={},
        meta=Meta(),
        status=NEW,
        extensions={"input_format": "json_i18n", "json_path": '["menu", "file", "open"]'},
    )


def test_json_path_keeps_non_ascii_names(files):
    ((_, data),) = _items(JsonI18nExtractor(files("s.json", '{"m\u00e9nu": {"\u00f6ffnen \\"x\\"": "A"}}')))
    assert data.extensions["json_path"] == '["m\u00e9nu", "\u00f6ffnen \\"x\\""]'


@pytest.mark.parametrize(
    ("kwargs", "target_files", "header", "first"),
    [
        # Locales from the file names.
        ({}, {"fr.json": {"menu": {"file": {"open": "Ouvrir"}}}}, ("en", "en", "fr", "fr", ("fr",), ("fr",)), ("Ouvrir", {}, TRANSLATED)),
        # A stem that names no language is still a locale.
        ({}, {"translations.json": {"menu": {"file": {"open": "Ouvrir"}}}}, ("en", "en", "translations", "translations", ("translations",), ("translations",)), ("Ouvrir", {}, TRANSLATED)),
        # No locale at all: read, never used.
        ({}, {"01.json": {"menu": {"file": {"open": "Ouvrir"}}}}, ("en", "en", None, None, (), ()), (None, {}, NEW)),
        # Per-locale files by key, normalised; missing texts give empty targets.
        ({"target_filepaths": {"fr_FR": "fr.json", "de": "de.json"}}, {"fr.json": {"menu": {"file": {"open": "Ouvrir"}}}, "de.json": {}},
         ("en", "en", None, None, ("fr-FR", "de"), ("fr", "de")),
         (None, {"fr-FR": TargetData("Ouvrir", TRANSLATED), "de": TargetData(None, NEW)}, NEW)),
        # A set target locale names the header alone and suppresses per-locale targets.
        ({"target_locale": "it", "target_filepaths": {"fr": "fr.json"}}, {"fr.json": {"menu": {"file": {"open": "Ouvrir"}}}}, ("en", "en", "it", "it", ("it",), ("it",)), (None, {}, NEW)),
        ({"target_locale": "de", "target_filepaths": {"fr": "fr.json", "de": "de.json"}}, {"fr.json": {"menu": {"file": {"open": "Ouvrir"}}}, "de.json": {"menu": {"file": {"open": ""}}}},
         ("en", "en", "de", "de", ("de",), ("de",)), ("", {}, NEW)),
        # The empty locale is read but never a target.
        ({"target_filepaths": {"": "x.json", "fr": "fr.json"}}, {"x.json": {"menu": {"file": {"open": "X"}}}, "fr.json": {}},
         ("en", "en", None, None, ("fr",), ("fr",)), (None, {"fr": TargetData(None, NEW)}, NEW)),
    ],
)
def test_separate_files(files, kwargs, target_files, header, first):
    source = files("en.json", SOURCE)
    paths = {name: files(name, content) for name, content in target_files.items()}
    if "target_filepaths" in kwargs:
        kwargs = {**kwargs, "target_filepaths": {k: paths[v] for k, v in kwargs["target_filepaths"].items()}}
    else:
        kwargs = {**kwargs, "target_filepath": next(iter(paths.values()))}
    extractor = JsonI18nExtractor(source, **kwargs)
    items = _items(extractor)
    assert _header(extractor) == header
    unit = items[0][1]
    assert (unit.target, unit.targets, unit.status) == first


def test_target_filepaths_win_over_target_filepath(files):
    source = files("en.json", {"a": "A"})
    one = files("one.json", {"a": "one"})
    two = files("two.json", {"a": "two"})
    extractor = JsonI18nExtractor(source, target_filepath=one, target_filepaths={"fr": two}, target_locale="fr")
    assert _items(extractor)[0][1].target == "two"


def test_repeated_paths_pair_occurrence_by_occurrence(files):
    source = files("en.json", '{"a.b": "first", "a": {"b": "second"}}')
    fr = files("fr.json", '{"a": {"b": "premier"}, "a.b": "deuxi\u00e8me"}')
    items = _items(JsonI18nExtractor(source, target_filepath=fr))
    assert [(key, unit.extensions["json_path"], unit.target) for key, unit in items] == [
        ("a.b", '["a.b"]', "premier"),
        ("a.b#2", '["a", "b"]', "deuxi\u00e8me"),
    ]


def test_a_source_without_strings_still_reads_targets(files):
    extractor = JsonI18nExtractor(files("en.json", {"n": 1}), target_filepath=files("de.json", '{"a": 01}'))
    with pytest.raises(json.JSONDecodeError):
        _items(extractor)
    extractor = JsonI18nExtractor(files("en.json", {"n": 1}), target_filepath=files("de.json", {"a": "x"}))
    assert _items(extractor) == []
    assert extractor.target_locales == ("de",)


MULTILINGUAL = {
    "en": {"hi": "Hello", "bye": "Bye"},
    "de": {"hi": "Hallo", "only": "Nur"},
    "fr": {"hi": "Salut", "bye": ""},
}


@pytest.mark.parametrize(
    ("name", "kwargs", "header", "hi"),
    [
        ("app.json", {}, ("en", "en", None, None, ("de", "fr"), ("de", "fr")),
         ("Hello", None, {"de": TargetData("Hallo", TRANSLATED), "fr": TargetData("Salut", TRANSLATED)}, NEW)),
        ("de.json", {}, ("de", "de", None, None, ("en", "fr"), ("en", "fr")),
         ("Hallo", None, {"en": TargetData("Hello", TRANSLATED), "fr": TargetData("Salut", TRANSLATED)}, NEW)),
        ("de.json", {"source_locale": "fr"}, ("fr", "fr", None, None, ("en", "de"), ("en", "de")),
         ("Salut", None, {"en": TargetData("Hello", TRANSLATED), "de": TargetData("Hallo", TRANSLATED)}, NEW)),
        ("app.json", {"target_locale": "de"}, ("en", "en", "de", "de", ("de",), ("de",)), ("Hello", "Hallo", {}, TRANSLATED)),
        ("app.json", {"target_locale": "it"}, ("en", "en", "it", "it", ("it",), ("it",)), ("Hello", None, {}, NEW)),
    ],
)
def test_multilingual_file(files, name, kwargs, header, hi):
    ignored = files("ignored.json", '{"hi": "never read"')
    extractor = JsonI18nExtractor(files(name, MULTILINGUAL), target_filepath=ignored, **kwargs)
    items = dict(_items(extractor))
    assert _header(extractor) == header
    unit = items["hi"]
    assert (unit.source, unit.target, unit.targets, unit.status) == hi
    assert "only" not in items or header[0] == "de"
    assert unit.extensions["json_path"] == '["hi"]'


def test_a_single_locale_member_is_an_ordinary_file(files):
    items = _items(JsonI18nExtractor(files("app.json", {"en": {"hi": "Hello"}, "version": "1"})))
    assert [key for key, _ in items] == ["en.hi", "version"]


def test_header_before_the_first_pull(files):
    extractor = JsonI18nExtractor(files("en.json", SOURCE), " en_us ", "fr_fr")
    items = extractor.extract()
    assert _header(extractor) == ("en-US", None, "fr-FR", None, (), ())
    assert extractor.extensions == {"input_format": "json_i18n"} and extractor.export_origin == ""
    next(items)
    assert _header(extractor) == ("en-US", "en", "fr-FR", "fr", ("fr-FR",), ("fr",))
    items.close()


@pytest.mark.parametrize(
    ("name", "locale"),
    [
        ("en.json", "en"),
        ("pt_br.JSON", "pt-BR"),
        ("strings.json", "strings"),
        ("messages.json", "messages"),
        ("app.en.json", None),
        ("source.txt", None),
        ("01.json", None),
        ("e.json", None),
        (".json", None),
        ("a b.json", None),
    ],
)
def test_locale_from_file_name(name, locale):
    assert JsonI18nExtractor._locale_from_filename(os.path.join("dir", name)) == locale


@pytest.mark.parametrize(
    "kwargs",
    [
        {"filepath": 1},
        {"filepath": "a.json", "source_locale": None},
        {"filepath": "a.json", "target_locale": 1},
        {"filepath": "a.json", "target_filepath": b"x"},
        {"filepath": "a.json", "target_filepaths": ["fr"]},
    ],
)
def test_constructor_types(kwargs):
    with pytest.raises(TypeError):
        JsonI18nExtractor(**kwargs)


def test_checked_fields_and_options(files):
    extractor = JsonI18nExtractor(files("en.json", SOURCE), target_filepaths={1: "x.json"})
    with pytest.raises(TypeError):
        extractor.target_locales = ["fr"]
    with pytest.raises(TypeError):
        extractor.extract(tag_syntax="html")
    with pytest.raises(TypeError):
        extractor.extract_async(include_tags=1)
    with pytest.raises(TypeError):
        _items(extractor)  # the key of target_filepaths is checked on the road
    assert extractor._native_tag_syntax() is TagSyntax.HTML


def test_make_data_is_the_batch_rule(files):
    extractor = JsonI18nExtractor(files("en.json", SOURCE), target_locale="de")
    data = extractor._make_data("Open", ("a", "b"), {"de": "Offen", "fr": "x"}, {"fr": "f", "de": "d"})
    assert (data.target, data.targets, data.status) == ("Offen", {}, TRANSLATED)
    extractor.target_locale = None
    data = extractor._make_data("Open", ("a",), {"de": "Offen"}, {"": "x", "de": "d", "fr": "f"})
    assert data.targets == {"de": TargetData("Offen", TRANSLATED), "fr": TargetData(None, NEW)}
    assert data.extensions == {"input_format": "json_i18n", "json_path": '["a"]'}


def test_projection_sees_placeholders(files):
    items = _items(JsonI18nExtractor(files("en.json", {"a": "Hello {name}", "b": "Plain"})))
    assert items[0][1].tags is not None and items[1][1].tags is None


def test_async_extraction(files, spool_dir):
    source = files("en.json", {f"k{i}": f"v{i}" for i in range(300)})
    target = files("de.json", {f"k{i}": f"d{i}" for i in range(0, 300, 2)})

    async def read():
        async with JsonI18nExtractor(source, target_filepath=target).extract_async() as bridge:
            return [item async for item in bridge]

    items = asyncio.run(read())
    assert len(items) == 300 and items[298][1].target == "d298" and items[299][1].target is None
    assert list(spool_dir.iterdir()) == []


@pytest.mark.parametrize("stop", ["close", "error"])
def test_the_index_goes_when_reading_stops(files, spool_dir, stop):
    # Nesting that the road choice only skips, so that the walk meets it after the first unit.
    deep = ', "deep": ' + '{"k": ' * 256 + "{}" + "}" * 256
    text = "{" + ", ".join(f'"k{i}": "v"' for i in range(1000)) + (deep if stop == "error" else "") + "}"
    items = JsonI18nExtractor(files("en.json", text), target_filepath=files("de.json", {"k1": "x"})).extract()
    next(items)
    assert len(list(spool_dir.iterdir())) == 1
    if stop == "close":
        items.close()
    else:
        with pytest.raises(json.JSONDecodeError):
            list(items)
    assert list(spool_dir.iterdir()) == []
