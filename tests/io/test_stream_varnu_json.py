import builtins
import json

import pytest

import varnu.io.legacy_json_stream as stream_module
from varnu.data.structure import StreamingStructure
from varnu.io.legacy_json_stream import stream_varnu_json


@pytest.fixture
def write(tmp_path):
    def write(text, name="doc.json"):
        path = tmp_path / name
        path.write_bytes(text.encode("utf-8") if isinstance(text, str) else text)
        return path

    return write


@pytest.fixture
def opened(monkeypatch):
    """Every file the module opens, to check that each is closed again."""
    files = []
    real_open = builtins.open

    def tracking_open(*args, **kwargs):
        handle = real_open(*args, **kwargs)
        files.append(handle)
        return handle

    monkeypatch.setattr(stream_module, "open", tracking_open, raising=False)
    return files


def units(doc):
    return [(unit_id, data.source) for unit_id, data in doc.items]


def test_header_and_units(write):
    path = write(
        '{"source_locale": "en", "target_locale": "de", "x": [1, {"y": null}], '
        '"data": {"a": {"source": "A"}, "b": {"source": 2}}, "target_languages": ["de"], '
        '"source_locale": "fr"}'
    )
    doc = stream_varnu_json(str(path))
    assert isinstance(doc, StreamingStructure)
    assert (doc.source_locale, doc.target_locale, doc.target_languages) == ("fr", "de", ("de",))
    assert (doc.format_version, doc.extensions) == ("0.1", {})
    assert units(doc) == [("a", "A"), ("b", "2")]
    assert units(doc) == []  # single pass


def test_document_without_data_never_reopens(write, opened):
    doc = stream_varnu_json(write('{"source_locale": "en"}'))
    assert len(opened) == 1 and opened[0].closed
    assert units(doc) == []
    assert len(opened) == 1


def test_last_data_member_is_selected(write):
    path = write('{"source_locale": "en", "data": {"a": {"source": "1"}}, "data": {"b": {"source": "2"}}}')
    assert units(stream_varnu_json(path)) == [("b", "2")]
    path = write('{"source_locale": "en", "data": [1], "data": {"b": {"source": "2"}}}')
    assert units(stream_varnu_json(path)) == [("b", "2")]


def test_repeated_unit_id_is_yielded_twice(write):
    path = write('{"source_locale": "en", "data": {"a": {"source": "1"}, "a": {"source": "2"}}}')
    assert units(stream_varnu_json(path)) == [("a", "1"), ("a", "2")]


@pytest.mark.parametrize(
    "text, error, message",
    [
        ('{"source_locale": "en", "data": []}', TypeError, "Expected JSON object, got list"),
        ('{"source_locale": "en", "data": {}} x', json.JSONDecodeError,
         "Extra data after the top-level JSON object at character offset 36"),
        ("", json.JSONDecodeError, "Unexpected end of JSON input at character offset 0"),
        ("[]", json.JSONDecodeError, "Expected '{', got '[' at character offset 1"),
        ('{"source_locale": "en" "data": {}}', json.JSONDecodeError,
         "Expected ',' or '}' in top-level JSON object at character offset 24"),
        ('{"source_locale": "en", "data": {"a": {"source": NaN}}}', json.JSONDecodeError,
         "Unexpected JSON character 'N' at character offset 49"),
        ('{"data": {}}', KeyError, "source_locale"),
        ('{"source_locale": "en", "other": [1,]}', json.JSONDecodeError,
         "Unexpected JSON character ']' at character offset 36"),
    ],
)
def test_first_pass_errors(write, text, error, message):
    with pytest.raises(error) as exc:
        stream_varnu_json(write(text))
    assert message in str(exc.value)


def test_constants_accepted_in_header(write):
    doc = stream_varnu_json(write('{"source_locale": "en", "extensions": {"n": NaN}}'))
    assert doc.extensions == {"n": "nan"}


def test_byte_order_mark_is_skipped_and_not_counted(write):
    doc = stream_varnu_json(write(b'\xef\xbb\xbf{"source_locale": "en", "data": {"a": {"source": "s"}}}'))
    assert units(doc) == [("a", "s")]
    with pytest.raises(json.JSONDecodeError, match="at character offset 2: "):
        stream_varnu_json(write(b'\xef\xbb\xbf{ x'))


def test_crlf_counts_two_characters(write):
    with pytest.raises(json.JSONDecodeError, match="at character offset 3: "):
        stream_varnu_json(write(b"{\r\nx"))


@pytest.mark.parametrize(
    "data, error, message",
    [
        ('{"a": {"source": "1"}, "b": "text"}', TypeError, "Expected JSON object, got str"),
        ('{"a": {"source": "1"}, "b": {"source":\u00a0"2"}}', json.JSONDecodeError, "Expecting"),
        ('{"a": {"source": "1"}, "b": {"target": "2"}}', KeyError, "source"),
        ('{"a": {"source": "1"}, "b": {"source": 1\u0661}}', json.JSONDecodeError, "Expecting"),
    ],
)
def test_unit_errors_come_during_iteration(write, opened, data, error, message):
    doc = stream_varnu_json(write('{"source_locale": "en", "data": %s}' % data))
    items = iter(doc.items)
    assert next(items)[0] == "a"
    with pytest.raises(error) as exc:
        next(items)
    assert message in str(exc.value)
    assert all(handle.closed for handle in opened)


def test_closing_the_items_closes_the_file(write, opened):
    doc = stream_varnu_json(
        write('{"source_locale": "en", "data": {"a": {"source": "1"}, "b": {"source": "2"}}, "z": []}')
    )
    items = doc.items
    assert next(items)[0] == "a"
    assert not opened[-1].closed
    items.close()
    assert all(handle.closed for handle in opened)


def test_units_are_read_one_at_a_time(write, monkeypatch):
    big = "x" * 200_000
    path = write(json.dumps({"source_locale": "en", "data": {f"u{i}": {"source": big} for i in range(20)}}))
    reads = []
    real = stream_module._JsonStreamReader

    class Counting:
        def __init__(self, handle):
            original = handle.read

            def read(n):
                chunk = original(n)
                reads.append(len(chunk))
                return chunk

            handle.read = read
            self._reader = real(handle)

        def __getattr__(self, name):
            return getattr(self._reader, name)

    doc = stream_varnu_json(path)
    monkeypatch.setattr(stream_module, "_JsonStreamReader", Counting)
    items = iter(doc.items)
    next(items)
    # One unit of 200000 characters needs four chunks, not the whole file.
    assert sum(reads) < 5 * 65536


def test_capture_limit_applies_to_units_only_when_read(write, tmp_path):
    path = tmp_path / "big.json"
    with open(path, "w", encoding="utf-8") as out:
        out.write('{"source_locale": "en", "data": {"a": {"source": "')
        out.write("y" * (64 * 1024 * 1024))
        out.write('"}}}')
    doc = stream_varnu_json(path)
    with pytest.raises(json.JSONDecodeError, match="JSON value exceeds the 67108864-byte safety limit"):
        next(iter(doc.items))


@pytest.mark.parametrize(
    "second",
    [
        '{"source_locale": "en"}',
        '{"source_locale": "en", "other": {"a": {"source": "1"}}}',
    ],
)
def test_units_object_gone_in_second_pass_is_an_error(write, opened, second):
    path = write('{"source_locale": "en", "data": {"a": {"source": "1"}}}')
    doc = stream_varnu_json(path)
    path.write_text(second, encoding="utf-8")
    with pytest.raises(ValueError, match="changed while it was read"):
        list(doc.items)
    assert all(handle.closed for handle in opened)


def test_second_pass_still_validates_the_rest(write):
    path = write('{"source_locale": "en", "data": {}}')
    doc = stream_varnu_json(path)
    path.write_text('{"source_locale": "en", "data": {}} extra', encoding="utf-8")
    with pytest.raises(json.JSONDecodeError, match="Extra data after the top-level JSON object"):
        list(doc.items)
