"""Streaming walks over JSON i18n files: string leaves, selected locale members, locale roots."""

import dataclasses
import json
import os

import pytest

from varnu.parsers.json_i18n.streaming import (
    LocaleRoot,
    inspect_locale_roots,
    iter_selected_root_leaves,
    iter_string_leaves,
)


@pytest.fixture
def write(tmp_path):
    def write(text, name="strings.json", encoding="utf-8"):
        path = tmp_path / name
        path.write_bytes(text.encode(encoding) if isinstance(text, str) else text)
        return str(path)

    return write


def _nested(levels, inner):
    return '{"r": ' + '{"k": ' * levels + inner + "}" * levels + "}"


def test_leaves_in_document_order_with_escapes_decoded(write):
    path = write(
        '\ufeff{"a": "x", "b": {"c": "y", "n": 1, "t": true, "z": null, "arr": ["no"], "e": {}},'
        ' "a": "", "a.b": "dot", "\\u0041": "line\\nfeed \\ud83d\\ude00 \\ud800", "\u00e9t\u00e9": "\u00e9"}'
    )
    assert list(iter_string_leaves(path)) == [
        (("a",), "x"),
        (("b", "c"), "y"),
        (("a",), ""),
        (("a.b",), "dot"),
        (("A",), "line\nfeed \U0001f600 \ud800"),
        (("\u00e9t\u00e9",), "\u00e9"),
    ]


@pytest.mark.parametrize(
    ("text", "error", "message"),
    [
        ('{"a": "x",}', json.JSONDecodeError, "Expected a JSON object member name at character offset 10"),
        ('{"a": "x" "b": "y"}', json.JSONDecodeError, "Expected ',' or '}' in JSON object at character offset 11"),
        ('{"a": [01]}', json.JSONDecodeError, "Leading zero in JSON number at character offset 8"),
        ('{"a": {"b": "x"', json.JSONDecodeError, "Unexpected end of JSON input at character offset 15"),
        ('{"a" "x"}', json.JSONDecodeError, "Expected ':', got '\"' at character offset 6"),
        ('{"a": "x\ty"}', json.JSONDecodeError, "Invalid control character at"),
        ('{"a": "\\q"}', json.JSONDecodeError, "Invalid \\escape"),
        (_nested(255, "{}"), json.JSONDecodeError, "JSON nesting exceeds the 256-level safety limit at character offset"),
        ('{"a": ' + "[" * 300 + "]" * 300 + "}", json.JSONDecodeError, "JSON nesting exceeds the 256-level safety limit"),
        ("", TypeError, "Expected JSON object at translation root"),
        ("[]", TypeError, "Expected JSON object at translation root"),
        ('"s"', TypeError, "Expected JSON object at translation root"),
        (b'{"a": "\xff"}', UnicodeDecodeError, "invalid start byte"),
    ],
)
def test_malformed_files_fail_with_the_readers_message(write, text, error, message):
    with pytest.raises(error) as caught:
        list(iter_string_leaves(write(text)))
    assert str(caught.value).startswith(message) or message in str(caught.value)
    assert type(caught.value) is error


@pytest.mark.parametrize(
    "text",
    [
        b"\xc3(",
        b"\xe2\x82(",
        b"\xe2\x82",
        b"\xed\xa0\x80",
        b"\xc0\xaf",
        b"ab\xf0\x9f\x98x",
        # Bad bytes behind long runs of valid multi-byte text, past the decoder's window.
        "\u00e9".encode() * 200 + b"\xe2(",
        "\u00e9".encode() * 130 + "\u20ac".encode() * 3 + b"\xff",
        "\u20ac".encode() * 100 + b"\xe2",
    ],
)
def test_invalid_utf8_fails_as_the_host_codec_does(write, text):
    data = b'{"a": "' + text + b'"}'
    path = write(data)
    with pytest.raises(UnicodeDecodeError) as caught:
        list(iter_string_leaves(path))
    with pytest.raises(UnicodeDecodeError) as host:
        data.decode()
    # The codec's reason, then where the bytes stand.
    assert caught.value.reason == host.value.reason + " (JSON file %r, line 1)" % path


def test_offsets_count_characters_after_the_byte_order_mark(write):
    with pytest.raises(json.JSONDecodeError, match="at character offset 9:"):
        list(iter_string_leaves(write('\ufeff{"\u00e9": 1 2}')))


def test_leaves_before_an_error_are_delivered_first(write):
    leaves = iter_string_leaves(write('{"a": "x", "b": "y"} trailing'))
    assert next(leaves) == (("a",), "x")
    assert next(leaves) == (("b",), "y")
    with pytest.raises(json.JSONDecodeError, match="Extra data after the top-level JSON object"):
        next(leaves)


def test_nesting_of_255_levels_below_the_root_is_walked(write):
    assert [text for _, text in iter_string_leaves(write(_nested(254, '{"s": "deep"}')))] == ["deep"]


def test_nothing_is_opened_before_the_first_request(tmp_path):
    missing = str(tmp_path / "missing.json")
    leaves = iter_string_leaves(missing)
    selected = iter_selected_root_leaves(missing, {("en", 1): "en"})
    for walk in (leaves, selected):
        with pytest.raises(FileNotFoundError):
            next(walk)


@pytest.mark.parametrize("call", [iter_string_leaves, inspect_locale_roots, lambda p: iter_selected_root_leaves(p, {})])
def test_file_names_must_be_text(tmp_path, call):
    with pytest.raises(TypeError):
        call(tmp_path / "a.json")


def _open_descriptors_to(path):
    found = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            found += os.readlink(f"/proc/self/fd/{fd}") == path
        except OSError:
            pass
    return found


def test_an_iterator_closed_early_releases_its_file(write):
    path = write("{" + ", ".join(f'"k{i}": "v"' for i in range(2000)) + "}")
    leaves = iter_string_leaves(path)
    next(leaves)
    assert _open_descriptors_to(path) == 1
    leaves.close()
    assert _open_descriptors_to(path) == 0


MULTI = (
    '{"en": {"hi": "Hello", "x": {"y": "Y"}}, "de": {"hi": "Hallo"}, "en": {"hi": "Again"},'
    ' "fr": {"hi": "Salut"}, "version": "1"}'
)


@pytest.mark.parametrize(
    ("selection", "expected"),
    [
        ({("en", 1): "en", ("fr", 1): "fr"}, [("en", ("hi",), "Hello"), ("en", ("x", "y"), "Y"), ("fr", ("hi",), "Salut")]),
        ({("en", 2): "en"}, [("en", ("hi",), "Again")]),
        ({("en", 3): "en", ("xx", 1): "xx", ("de", 0): "de"}, []),
        ({("de", 1): None}, []),
        ({}, []),
    ],
)
def test_selected_members_by_name_and_occurrence(write, selection, expected):
    assert list(iter_selected_root_leaves(write(MULTI), selection)) == expected


def test_selection_checks(write):
    path = write(MULTI)
    with pytest.raises(TypeError):
        list(iter_selected_root_leaves(path, {"en": "en"}))
    # A label of the wrong type fails only when its member is reached.
    walk = iter_selected_root_leaves(path, {("en", 1): "en", ("fr", 1): 7})
    assert next(walk) == ("en", ("hi",), "Hello")
    with pytest.raises(TypeError):
        list(walk)
    with pytest.raises(json.JSONDecodeError, match="Selected locale root is not a JSON object"):
        list(iter_selected_root_leaves(path, {("version", 1): "v"}))
    # An empty selection still validates the whole file.
    with pytest.raises(json.JSONDecodeError, match="Leading zero"):
        list(iter_selected_root_leaves(write('{"en": {"a": "x"}, "de": [01]}'), {}))


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("{}", []),
        ("\ufeff  {} \n", []),
        ('{"en": {"a": "x"}, "fr": {"a": "y"}, "version": "2"}', [("en", "en", 1), ("fr", "fr", 1)]),
        ('{"en": {}, "en": {}}', [("en", "en", 2)]),
        ('{"en": {}, "en": "text"}', []),
        ('{"en_US": {}, "fr": {}, "en-US": {}}', [("en-US", "en-US", 1), ("fr", "fr", 1)]),
        ('{"messages": {}, "xx": {}, "id": "flat"}', []),
        ('{"id": {"en": {}}}', [("id", "id", 1)]),
    ],
)
def test_locale_roots(write, text, expected):
    assert inspect_locale_roots(write(text)) == tuple(LocaleRoot(*root) for root in expected)


@pytest.mark.parametrize(
    ("text", "error", "message"),
    [
        ("", TypeError, "Expected JSON object at translation root"),
        ("[1]", TypeError, "Expected JSON object at translation root"),
        ('{"en": {"a": "x"},}', json.JSONDecodeError, "Expected a JSON object member name at character offset 18"),
        ('{"en": {}} {}', json.JSONDecodeError, "Extra data after the top-level JSON object at character offset 11"),
        ('{"en": {"a": 01}}', json.JSONDecodeError, "Leading zero in JSON number"),
        ('{"en": {} "fr": {}}', json.JSONDecodeError, "Expected ',' or '}' in top-level JSON object"),
    ],
)
def test_locale_root_failures(write, text, error, message):
    with pytest.raises(error, match="^" + message.replace("(", r"\(")):
        inspect_locale_roots(write(text))


@pytest.mark.parametrize("read", [inspect_locale_roots, lambda path: list(iter_string_leaves(path))])
def test_decode_errors_point_into_the_text_read(write, read):
    with pytest.raises(json.JSONDecodeError) as caught:
        read(write('{"en": {"a": "x"},\n}'))
    error = caught.value
    assert (error.doc[error.pos], error.lineno, error.colno) == ("}", 2, 1)


def test_deepest_empty_object_passes_inspection_but_not_the_walk(write):
    path = write('{"en": ' + '{"k": ' * 256 + "{}" + "}" * 256 + ', "de": {}}')
    roots = inspect_locale_roots(path)
    assert [root.locale for root in roots] == ["en", "de"]
    with pytest.raises(json.JSONDecodeError, match="JSON nesting exceeds"):
        list(iter_selected_root_leaves(path, {("en", 1): "en"}))


def test_locale_root_is_an_immutable_value():
    root = LocaleRoot("en-US", "en_US", 2)
    assert root == LocaleRoot(locale="en-US", member_name="en_US", occurrence=2)
    assert len({root, LocaleRoot("en-US", "en_US", 2)}) == 1
    assert not hasattr(root, "__dict__")
    with pytest.raises(dataclasses.FrozenInstanceError):
        root.locale = "fr"
    for bad in (("en", "en", "1"), ("en", None, 1), (1, "en", 1)):
        with pytest.raises(TypeError):
            LocaleRoot(*bad)
