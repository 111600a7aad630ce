import asyncio
import inspect
from pathlib import Path

import pytest

import varnu.logic as logic
from varnu.logic import Varnu
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

TMX = b"""<?xml version="1.0"?>
<tmx version="1.4"><header srclang="en" datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="x" creationtool="t" creationtoolversion="1"/>
<body><tu tuid="hello"><tuv xml:lang="en"><seg>Hello</seg></tuv><tuv xml:lang="de"><seg>Hallo</seg></tuv></tu></body></tmx>
"""

DEFAULTS = dict(
    include_tags=False,
    tag_syntax=TagSyntax.NATIVE,
    unsupported_tags=UnsupportedTagPolicy.ERROR,
    runtime_placeholders=True,
    inline_placeholders=True,
    placeholder_syntaxes=None,
)


@pytest.fixture
def writer(monkeypatch):
    """A stand-in JSON-lines writer that records its calls and returns a path."""
    calls = []

    async def write_jsonl_file(filepath, output, context, projection):
        calls.append((filepath, output, context, projection))
        return Path(output)

    monkeypatch.setattr(logic, "write_jsonl_file", write_jsonl_file)
    return calls


def test_all_four_forward_to_the_writer_unchanged(writer, make_document):
    options = dict(DEFAULTS, include_tags=True, tag_syntax=TagSyntax.HTML, placeholder_syntaxes=("x",))
    results = [
        Varnu.to_jsonl("in.tmx", "out.jsonl", ["source"], **options),
        Varnu.to_json("in.tmx", "out.jsonl", ["source"], **options),
        asyncio.run(Varnu.to_jsonl_async("in.tmx", "out.jsonl", ["source"], **options)),
        asyncio.run(Varnu(make_document()).to_json_async("in.tmx", "out.jsonl", ["source"], **options)),
    ]
    assert results == [Path("out.jsonl")] * 4
    assert writer == [("in.tmx", "out.jsonl", ["source"], options)] * 4
    Varnu.to_jsonl("in.tmx", "dir")
    assert writer[-1] == ("in.tmx", "dir", None, DEFAULTS)


def test_the_twins_are_coroutine_functions():
    # Before 3.12 the interpreter's test for marked functions is the asyncio one.
    test = inspect.iscoroutinefunction if hasattr(inspect, "markcoroutinefunction") else asyncio.iscoroutinefunction
    for method in (Varnu.to_jsonl_async, Varnu.to_json_async):
        assert test(method)
    for method in (Varnu.to_jsonl, Varnu.to_json):
        assert not test(method)


@pytest.mark.parametrize("name", ["to_jsonl_async", "to_json_async", "to_jsonl", "to_json"])
@pytest.mark.parametrize("options", [dict(tag_syntax="native"), dict(unsupported_tags="error"), dict(include_tags=0)])
def test_options_are_refused_by_the_call_itself(writer, name, options):
    with pytest.raises(TypeError, match="object expected"):
        getattr(Varnu, name)("in.tmx", "out.jsonl", **options)
    assert writer == []


def test_the_blocking_forms_refuse_a_running_loop(writer):
    async def inside():
        with pytest.raises(RuntimeError):
            Varnu.to_jsonl("in.tmx", "out.jsonl")

    asyncio.run(inside())
    assert writer == []


def test_a_real_conversion_writes_one_line_per_unit(tmp_path):
    source = tmp_path / "units.tmx"
    source.write_bytes(TMX)
    written = Varnu.to_jsonl(source, tmp_path / "out")
    assert written == tmp_path / "out" / "units.jsonl"
    assert written.read_text(encoding="utf-8") == '{"id":"hello","source":"Hello","target":"Hallo"}\n'
    again = tmp_path / "again.json"
    assert Varnu.to_json(source, again) == again
    assert again.read_bytes() == written.read_bytes()
