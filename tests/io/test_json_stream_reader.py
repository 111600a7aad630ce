import io
import json

import pytest

from varnu.io.legacy_json_stream import _JsonStreamReader

CHUNK = 65536


def reader(text):
    return _JsonStreamReader(io.StringIO(text))


def fails(call, message):
    with pytest.raises(json.JSONDecodeError) as exc:
        call()
    assert exc.value.msg == message
    return exc.value


def test_empty_stream():
    r = reader("")
    assert r.peek() is None
    fails(r.take, "Unexpected end of JSON input at character offset 0")
    r.ensure_finished()


def test_peek_take_do_not_skip_whitespace():
    r = reader(" a")
    assert r.peek() == " " and r.take() == " " and r.take() == "a" and r.peek() is None


@pytest.mark.parametrize(
    "value",
    ['"ab\\"cd\\\\ef"', '"x\\u00e9y\\ud83d\\ude00z"', '{"k": ["a\\"]", {"b": "}"}]}', '"plain text"'],
)
@pytest.mark.parametrize("shift", range(1, 14))
def test_values_split_across_the_chunk_boundary(value, shift):
    # The value starts `shift` characters before the end of the first chunk, so every
    # escape, quote and bracket of it lands on the boundary once.
    text = " " * (CHUNK - shift) + value + " "
    assert reader(text).read_raw_value() == value
    assert reader(text).read_value() == json.loads(value)
    r = reader(text)
    r.skip_value()
    r.ensure_finished()


def test_offsets_are_absolute_but_the_document_is_the_chunk():
    error = fails(lambda: reader(" " * CHUNK + "  x").skip_value(),
                  "Unexpected JSON character 'x' at character offset 65538")
    assert (error.doc, error.pos) == ("  x", 2)


def test_raw_control_character():
    text = '"a\x01b"'
    assert reader(text).read_raw_value() == text
    error = fails(lambda: reader(text).read_value(), "Invalid control character at")
    assert error.doc == text and error.pos == 2
    fails(lambda: reader(text).skip_value(),
          "Unescaped control character in JSON string at character offset 3")


@pytest.mark.parametrize("text, value", [("NaN", "nan"), ("Infinity", "inf"), ("-Infinity", "-inf")])
def test_read_value_accepts_constants(text, value):
    assert str(reader(text).read_value()) == value


@pytest.mark.parametrize(
    "text, message",
    [
        ("NaN", "Unexpected JSON character 'N' at character offset 0"),
        ("Infinity", "Unexpected JSON character 'I' at character offset 0"),
        ("-Infinity", "Invalid JSON number at character offset 1"),
        ("-", "Invalid JSON number at character offset 1"),
        ("01", "Leading zero in JSON number at character offset 1"),
        ("1.", "Expected digit after JSON decimal point at character offset 2"),
        ("1e", "Expected digit in JSON exponent at character offset 2"),
        ("1e+", "Expected digit in JSON exponent at character offset 3"),
        ("12a", "Invalid character after JSON value at character offset 2"),
        ("tru", "Unexpected end of JSON input at character offset 3"),
        ("nul1", "Invalid JSON literal; expected 'null' at character offset 4"),
        ("truex", "Invalid character after JSON value at character offset 4"),
        ('"\\x"', "Invalid JSON escape at character offset 3"),
        ('"\\u12g4"', "Invalid JSON unicode escape at character offset 6"),
        ('"abc', "Unterminated JSON string at character offset 4"),
        ('{"a" 1}', "Expected ':', got '1' at character offset 6"),
        ('{"a": 1,}', "Expected a JSON string at character offset 9"),
        ("[1,]", "Unexpected JSON character ']' at character offset 3"),
        ('{"a": 1 "b"}', "Expected ',' or '}' in JSON object at character offset 9"),
        ("[1 2]", "Expected ',' or ']' in JSON array at character offset 4"),
        ("", "Expected a JSON value at character offset 0"),
        ("  ", "Expected a JSON value at character offset 2"),
        ("'x'", "Unexpected JSON character \"'\" at character offset 0"),
    ],
)
def test_skip_value_errors(text, message):
    fails(lambda: reader(text).skip_value(), message)


@pytest.mark.parametrize("text", ["0", "-0.5e-3", "12E4", "[]", "{}", '{"a": [true, false, null]}'])
def test_skip_value_accepts(text):
    r = reader(text)
    r.skip_value()
    r.ensure_finished()


def test_host_whitespace_and_digits():
    r = reader('\x0c[\u00a01 ,\u30002]')
    r.skip_value()
    r.ensure_finished()
    # Non-ASCII digits pass the skip but not the decoder.
    reader("1\u0661").skip_value()
    fails(lambda: reader("[1\u0661]").read_value(), "Expecting ',' delimiter")
    fails(lambda: reader("[\u00a01]").read_value(), "Expecting value")


@pytest.mark.parametrize(
    "depth, ok",
    [(257, True), (258, False)],
)
def test_skip_depth_limit(depth, ok):
    text = "[" * depth + "]" * depth
    if ok:
        reader(text).skip_value()
    else:
        fails(lambda: reader(text).skip_value(), "JSON nesting exceeds the 256-level safety limit at character offset 257")


def test_skip_depth_limit_counts_the_value_inside():
    fails(lambda: reader("[" * 257 + "1" + "]" * 257).skip_value(),
          "JSON nesting exceeds the 256-level safety limit at character offset 257")
    fails(lambda: reader(" 1").skip_value(300), "JSON nesting exceeds the 256-level safety limit at character offset 0")
    reader("[" * 300 + "]" * 300).skip_value(-50)


def test_raw_depth_limit():
    assert reader("[" * 256 + "]" * 256).read_raw_value() == "[" * 256 + "]" * 256
    fails(lambda: reader("[" * 257 + "]" * 257).read_raw_value(),
          "JSON nesting exceeds the 256-level safety limit at character offset 257")


@pytest.mark.parametrize(
    "text, message",
    [
        ("[1}", "Mismatched JSON delimiter at character offset 3"),
        ("[1", "Unterminated JSON value at character offset 2"),
        ('["]', "Unterminated JSON value at character offset 3"),
    ],
)
def test_raw_composite_errors(text, message):
    fails(lambda: reader(text).read_raw_value(), message)


def test_raw_primitive_takes_anything_up_to_a_terminator():
    assert reader('ab:"{c ,').read_raw_value() == 'ab:"{c'
    r = reader(",")
    assert r.read_raw_value() == ""
    error = fails(lambda: reader(",").read_value(), "Expecting value")
    assert (error.doc, error.pos) == ("", 0)


def test_capture_limit():
    limit = 67108864
    exact = '"' + "a" * (limit - 2) + '"'
    assert len(reader(exact).read_raw_value()) == limit
    over = '"' + "a" * (limit - 1) + '"'
    fails(lambda: reader(over).read_raw_value(), f"JSON value exceeds the {limit}-byte safety limit at character offset {limit + 1}")
    # Two bytes per character: fewer characters than the limit, still too many bytes.
    wide = '"' + "\u00e9" * 40_000_000 + '"'
    with pytest.raises(json.JSONDecodeError, match="safety limit"):
        reader(wide).read_raw_value()


def test_lone_surrogate_in_capture():
    with pytest.raises(UnicodeEncodeError):
        reader('"a\ud800"').read_raw_value()


def test_expect_and_member_name():
    r = reader(' , ')
    fails(lambda: r.expect(":"), "Expected ':', got ',' at character offset 2")
    fails(lambda: reader("1").read_member_name(), "Expected a JSON object member name at character offset 0")
    r = reader(' "a\\u0062" : 1')
    assert r.read_member_name() == "ab"
    r.expect(":")
    assert r.read_value() == 1
    fails(lambda: reader("x").expect("ab"), "Expected 'ab', got 'x' at character offset 1")


def test_ensure_finished():
    r = reader("{} \n x")
    r.skip_value()
    fails(r.ensure_finished, "Extra data after the top-level JSON object at character offset 5")


def test_fail_reports_the_cursor():
    r = reader("abc")
    r.take()
    error = fails(lambda: r.fail("Custom"), "Custom at character offset 1")
    assert (error.doc, error.pos) == ("abc", 1)


def test_stream_errors_pass_through():
    class Broken:
        def read(self, n):
            raise OSError("disk gone")

    with pytest.raises(OSError, match="disk gone"):
        _JsonStreamReader(Broken()).peek()

    class Bytes:
        def read(self, n):
            return b"{}"

    with pytest.raises(TypeError):
        _JsonStreamReader(Bytes()).peek()


def test_reads_in_chunks():
    sizes = []

    class Recording(io.StringIO):
        def read(self, n=-1):
            sizes.append(n)
            return super().read(n)

    r = _JsonStreamReader(Recording("[" + "1," * 50000 + "1]"))
    r.skip_value()
    r.ensure_finished()
    assert set(sizes) == {CHUNK}


def test_reentrant_use_from_the_stream_is_refused():
    class Reentrant:
        reader = None

        def read(self, n):
            self.reader.peek()
            return "1"

    stream = Reentrant()
    stream.reader = _JsonStreamReader(stream)
    with pytest.raises(RuntimeError, match="already in use"):
        stream.reader.skip_value()


@pytest.mark.parametrize("text", ["\ufeff1", "12abc", "-", "[1,]", '{"a" 1}', "tru"])
def test_read_value_fails_as_the_standard_decoder_does(text):
    with pytest.raises(json.JSONDecodeError) as expected:
        json.loads(text)
    with pytest.raises(json.JSONDecodeError) as got:
        reader(text).read_value()
    assert (got.value.msg, got.value.doc, got.value.pos) == (
        expected.value.msg, expected.value.doc, expected.value.pos
    )
