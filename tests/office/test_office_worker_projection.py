"""The worker's DOCX units have their placeholders projected as their batches are decoded: the
units equal the reader projection of the raw units, and the projection walks only what the
decoding could not project."""

import json
import pathlib
import sys

import pytest

import varnu
from varnu.office import OfficeImportOptions
from varnu.office import process as worker
from varnu.office.protocol import FrameType
from varnu.parsers import projection
from varnu.parsers.projection import checked_item_list, fresh_unit_placeholders
from varnu.types.content import TagSyntax

from stream_projection import OPTIONS, reference, texts

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from make_office_samples import docx_package  # noqa: E402

SOURCES = [texts(n, 2)[0] for n in range(12)] + ["", "Total: 100%", "{unclosed", "%%d and %-5.2f"]
FULL = dict(include_tags=False, tag_syntax=TagSyntax.NATIVE, unsupported_tags=projection.UnsupportedTagPolicy.ERROR,
            native_syntax=TagSyntax.DOCX, runtime_placeholders=True, inline_placeholders=True,
            placeholder_syntaxes=None)


def _payload(unit_id, source, **required):
    return {"required": dict({"unit_id": unit_id, "source": source, "status": "unknown"}, **required),
            "optional": {"extensions": {"input_format": "docx", "office.part": "word/document.xml"}}}


def _batch(payloads):
    from varnu import _native

    return (_native.office_batch_head + b",".join(json.dumps(p, ensure_ascii=False, separators=(",", ":")).encode()
                                                   for p in payloads) + _native.office_batch_tail)


def _keywords(options):
    return dict(FULL, **options)


def _fresh(options):
    keywords = _keywords(options)
    return fresh_unit_placeholders(keywords["runtime_placeholders"], keywords["inline_placeholders"],
                                   keywords["placeholder_syntaxes"])


def _rest(options):
    return dict(_keywords(options), runtime_placeholders=False, inline_placeholders=False)


# The worker's units hold their text as one part: the decoding projects them where both kinds of
# placeholders are on.
PROJECTED = {name: options for name, options in OPTIONS.items()
             if _keywords(options)["inline_placeholders"] and (_fresh(options) or (False,))[0]}


@pytest.mark.parametrize("options", PROJECTED.values(), ids=list(PROJECTED))
def test_a_batch_decoded_with_projection_equals_the_projection_of_its_units(options):
    from varnu import _interchange_native

    body = _batch([_payload("u%d" % n, source) for n, source in enumerate(SOURCES)])
    plain = _interchange_native.office_payload_batch(body)
    items, projected = _interchange_native.office_projected_payload_batch(body, _fresh(options)[1])
    assert projected is True
    expected = list(reference(iter(plain), TagSyntax.DOCX, options))
    got = checked_item_list(items, _rest(options))
    assert got == expected
    assert [unit.tags for _, unit in got] == [unit.tags for _, unit in expected]


@pytest.mark.parametrize("payloads", [
    # A unit with a target is left to the projection, and the batch with it.
    [_payload("a", "Open %s"), _payload("b", "Save {n}", target="Speichern {n}")],
])
def test_a_batch_the_decoding_cannot_project_is_left_whole(payloads):
    from varnu import _interchange_native

    body = _batch(payloads)
    items, projected = _interchange_native.office_projected_payload_batch(body, None)
    assert projected is False
    assert items == _interchange_native.office_payload_batch(body)


def _walked(monkeypatch):
    """The units the reader projection walks one by one."""
    walked = []
    original = projection._project_keywords

    def recording(items, options):
        items = list(items)
        walked.extend(unit_id for unit_id, _ in items)
        return original(iter(items), options)

    monkeypatch.setattr(projection, "_project_keywords", recording)
    return walked


@pytest.mark.parametrize("options", OPTIONS.values(), ids=list(OPTIONS))
def test_the_worker_road_gives_the_projected_units_without_walking_them(real_worker, monkeypatch, tmp_path,
                                                                       options):
    path = tmp_path / "in.docx"
    path.write_bytes(docx_package(texts=SOURCES))
    _, raw = worker.extract_with_worker(str(path), "docx", "en", None, OfficeImportOptions())
    expected = dict(reference(iter(raw), TagSyntax.DOCX, options))
    walked = _walked(monkeypatch)
    document = varnu.parse.docx(str(path), "en", progress=False, **options)
    assert document.data == expected
    assert [unit.tags for unit in document.data.values()] == [unit.tags for unit in expected.values()]
    if options in PROJECTED.values() and not options.get("include_tags"):
        assert walked == []


def _some_left_by_the_decoding(monkeypatch, tmp_path):
    """A package and the stand-in worker's raw units for it: batches, one with a unit that has a
    target (which the decoding leaves, and the batch with it), and a single unit's frame."""
    answer = tmp_path / "answer.json"
    frames = [[FrameType.UNIT_BATCH, {"required": {"units": [_payload("a", "Open %s"), _payload("b", "Save")]}}],
              [FrameType.UNIT_BATCH, {"required": {"units": [_payload("c", "Copy %d", target="Kopiere %d")]}}],
              [FrameType.UNIT, _payload("d", "Move {0}")],
              [FrameType.UNIT_BATCH, {"required": {"units": [_payload("e", "Delete %s")]}}]]
    answer.write_text(json.dumps(frames))
    monkeypatch.setenv("FAKE_WORKER_ANSWER", str(answer))
    path = tmp_path / "in.docx"
    path.write_bytes(docx_package(texts=["x"]))
    _, raw = worker.extract_with_worker(str(path), "docx", "en", None, OfficeImportOptions())
    return path, raw


def test_units_the_decoding_leaves_are_projected_by_the_reader_projection(fake_worker, monkeypatch, tmp_path):
    path, raw = _some_left_by_the_decoding(monkeypatch, tmp_path)
    expected = dict(reference(iter(raw), TagSyntax.DOCX, {}))
    walked = _walked(monkeypatch)
    document = varnu.parse.docx(str(path), "en", progress=False)
    assert document.data == expected
    assert [unit.tags for unit in document.data.values()] == [unit.tags for unit in expected.values()]
    assert walked == ["c", "d"]


def _handed_to_projection(monkeypatch):
    """The units handed to the reader projection's walk, by any of its entry points."""
    walked = []
    original = projection._projection

    def recording(items, *arguments):
        def seen(source):
            for item in source:
                walked.append(item[0])
                yield item
        return original(seen(iter(items)), *arguments)

    monkeypatch.setattr(projection, "_projection", recording)
    return walked


@pytest.mark.parametrize("options", OPTIONS.values(), ids=list(OPTIONS))
def test_the_lazy_road_gives_the_projected_units_without_walking_them(real_worker, monkeypatch, tmp_path, options):
    from varnu.office import backend

    path = tmp_path / "in.docx"
    path.write_bytes(docx_package(texts=SOURCES))
    fingerprint, raw = worker.extract_with_worker(str(path), "docx", "en", None, OfficeImportOptions())
    expected = list(reference(backend._with_adjacent_context_items(iter(raw), fingerprint), TagSyntax.DOCX,
                              options))
    walked = _handed_to_projection(monkeypatch)
    got = list(varnu.stream.docx(str(path), "en", **options).items)
    assert got == expected
    assert [unit.tags for _, unit in got] == [unit.tags for _, unit in expected]
    assert [(unit.previous_context, unit.next_context) for _, unit in got] == [
        (unit.previous_context, unit.next_context) for _, unit in expected]
    if options in PROJECTED.values() and not options.get("include_tags"):
        assert walked == []


def test_the_lazy_road_projects_the_units_the_decoding_leaves(fake_worker, monkeypatch, tmp_path):
    from varnu.office import backend

    path, raw = _some_left_by_the_decoding(monkeypatch, tmp_path)
    walked = _handed_to_projection(monkeypatch)
    got = list(varnu.stream.docx(str(path), "en").items)
    walked = list(walked)
    # The stand-in worker names no fingerprint: the units get the package's own.
    fingerprint = got[0][1].extensions["office.source_fingerprint"]
    expected = list(reference(backend._with_adjacent_context_items(iter(raw), fingerprint), TagSyntax.DOCX, {}))
    assert got == expected
    assert [unit.tags for _, unit in got] == [unit.tags for _, unit in expected]
    assert walked == ["c", "d"]
