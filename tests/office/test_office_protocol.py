"""The worker's wire format: frames with their checks in order, and unit payloads."""

import struct
import uuid

import pytest

from varnu.data.structure import Data, TargetData, TargetTags, Tags, TextPart, TranslationStatus
from varnu.office.errors import OfficeProtocolError
from varnu.office.protocol import (
    HEADER,
    MAGIC,
    FrameType,
    ProtocolFrame,
    data_to_unit_payload,
    decode_frame,
    encode_frame,
    target_tags_from_data,
    unit_payload_to_data,
)

REQUEST = uuid.UUID("12345678-9abc-def0-1234-56789abcdef0")


def _raw(payload=b"{}", magic=MAGIC, major=1, minor=0, frame_type=FrameType.UNIT, flags=1, length=None):
    return struct.pack(HEADER, magic, major, minor, frame_type, flags, REQUEST.bytes,
                       len(payload) if length is None else length) + payload


def test_frames_encode_with_the_fixed_header_and_compact_payload():
    frame = ProtocolFrame(FrameType.TRANSLATION_END, REQUEST, {"required": {}})
    data = encode_frame(frame, 100)
    assert struct.calcsize(HEADER) == 32
    assert data[:4] == b"VRN1" and data[12:28] == REQUEST.bytes
    assert struct.unpack(">HHHH", data[4:12]) == (1, 0, FrameType.TRANSLATION_END, 1)
    assert data[32:] == b'{"required":{}}' and struct.unpack(">I", data[28:32]) == (15,)
    payload = {"unit_id": "u", "source": "é\x01\n\"", "ratio": 100.0, "small": 1e-05, "big": 1e16,
               "huge": 2 ** 70, "nan": float("nan"), "inf": float("-inf"), "none": None, "list": [True, False]}
    body = encode_frame(ProtocolFrame(5, REQUEST, payload))[32:]
    assert body == ('{"unit_id":"u","source":"é\\u0001\\n\\"","ratio":100.0,"small":1e-05,"big":1e+16,'
                    '"huge":1180591620717411303424,"nan":NaN,"inf":-Infinity,"none":null,'
                    '"list":[true,false]}').encode("utf-8")
    assert encode_frame(ProtocolFrame(1, REQUEST, {}, required=False))[10:12] == b"\x00\x00"


def test_what_is_encoded_decodes_to_an_equal_frame():
    frame = ProtocolFrame(FrameType.UNIT, REQUEST, {"required": {"unit_id": "x", "n": [1, 2.5]}}, False, 1, 3)
    assert decode_frame(encode_frame(frame)) == frame


def test_the_payload_limit_counts_payload_bytes_both_ways():
    text = "é" * 6  # 12 bytes; with the braces, quotes, name and colon 20 bytes of payload
    frame = ProtocolFrame(1, REQUEST, {"a": text})
    data = encode_frame(frame, 20)
    assert len(data) == 32 + 20 and decode_frame(data, 20) == frame
    for call in (lambda: encode_frame(frame, 19), lambda: decode_frame(data, 19)):
        with pytest.raises(OfficeProtocolError, match="^Office protocol frame exceeds max_frame_bytes$"):
            call()


@pytest.mark.parametrize("data, message", [
    (_raw()[:31], "Office protocol frame is truncated"),
    (_raw(magic=b"VRN2", major=2), "Invalid Office protocol frame magic"),
    (_raw(major=2, length=2 ** 32 - 1), "Unsupported Office protocol major version: 2"),
    (_raw(length=2 ** 32 - 1), "Office protocol frame exceeds max_frame_bytes"),
    (_raw() + b" ", "Office protocol payload length mismatch"),
    (_raw(b"{}", length=3), "Office protocol payload length mismatch"),
    (_raw(b"[1]"), "Office protocol payload must be an object"),
])
def test_decoding_faults_in_their_order(data, message):
    with pytest.raises(OfficeProtocolError) as caught:
        decode_frame(data)
    assert str(caught.value) == message and type(caught.value) is OfficeProtocolError


@pytest.mark.parametrize("payload", [b"", b"{", b'{"a":"\xff"}'])
def test_unreadable_payloads_raise_the_json_readers_error(payload):
    with pytest.raises(ValueError) as caught:
        decode_frame(_raw(payload))
    assert not isinstance(caught.value, OfficeProtocolError)


def test_decoding_carries_what_it_does_not_check():
    frame = decode_frame(_raw(b' {"a":1,"a":NaN,"b":123456789012345678901234567890} ', minor=7,
                              frame_type=99, flags=65535))
    assert (frame.minor, frame.frame_type, frame.required, frame.request_id) == (7, 99, True, REQUEST)
    assert frame.payload["a"] != frame.payload["a"] and frame.payload["b"] == 123456789012345678901234567890
    assert decode_frame(_raw(flags=2)).required is False


def test_header_values_out_of_range_fail_in_the_packing():
    with pytest.raises(struct.error):
        encode_frame(ProtocolFrame(70000, REQUEST, {}))


def _unit():
    return Data(source="Open", target="Öffnen", extensions={"office.part": "word/document.xml"},
                targets={"fr": TargetData(text=None), "it": TargetData(text="Apri")})


@pytest.mark.parametrize("locale, target", [(None, "Öffnen"), ("", "Öffnen"), ("fr", ""), ("it", "Apri"),
                                            ("es", "Öffnen")])
def test_translation_payloads_choose_the_locales_target(locale, target):
    unit = _unit()
    payload = data_to_unit_payload("docx:body:p/1", unit, locale)
    assert list(payload) == ["required", "optional"]
    assert payload["required"] == {"unit_id": "docx:body:p/1", "source": "Open", "target": target}
    assert list(payload["required"]) == ["unit_id", "source", "target"]
    assert payload["optional"]["target_locale"] == locale and payload["optional"]["extensions"] is unit.extensions
    assert data_to_unit_payload("u", Data(source="s"))["required"]["target"] == ""


def test_unit_payloads_become_units():
    unit_id, unit = unit_payload_to_data({
        "required": {"unit_id": 12, "source": "Hello", "target": "", "status": "translated", "extra": 1},
        "optional": {"extensions": {"a": 1, "b": True, "c": None, "d": 1.5}}})
    assert unit_id == "12" and unit.source == "Hello" and unit.target == ""
    assert unit.status is TranslationStatus.TRANSLATED
    assert unit.extensions == {"a": "1", "b": "True", "c": "None", "d": "1.5"}
    assert unit.tags.source_parts == [TextPart(value="Hello")] and unit.tags.target_parts == []
    assert unit.targets == {} and unit.comments == []
    for optional in (5, [1], {"extensions": [1]}):
        _, unit = unit_payload_to_data({"required": {"source": None}, "optional": optional})
        assert unit.extensions == {} and unit.source == "None"
    unit_id, unit = unit_payload_to_data({"required": {}})
    assert (unit_id, unit.source, unit.target, unit.status, unit.tags) == ("", "", None, TranslationStatus.UNKNOWN, None)


@pytest.mark.parametrize("payload", [{}, {"required": []}, {"required": "x"}])
def test_unit_payloads_need_their_required_object(payload):
    with pytest.raises(OfficeProtocolError, match="^Office unit payload is missing required fields$"):
        unit_payload_to_data(payload)


@pytest.mark.parametrize("status", ["Translated", "signed-off"])
def test_an_unknown_status_is_the_enumerations_error(status):
    with pytest.raises(ValueError, match=status):
        unit_payload_to_data({"required": {"status": status}})


def test_target_tags_follow_the_locale_then_the_units_own():
    tag_map, parts = {}, [TextPart(value="Apri")]
    unit = Data(source="Open", tags=Tags(target_tag_map=tag_map, target_parts=parts),
                targets={"fr": TargetData(text="x", tags=None), "it": TargetData(text="y", tags=TargetTags(parts=parts))})
    assert target_tags_from_data(unit, "fr") is None
    assert target_tags_from_data(unit, "it") is unit.targets["it"].tags
    own = target_tags_from_data(unit, None)
    assert own.tag_map is tag_map and own.parts is parts
    assert target_tags_from_data(Data(source="s"), None) is None
    assert target_tags_from_data(Data(source="s", tags=Tags()), "de") is None


# Unit payloads as the worker writes them, and the forms the native decoding leaves to the full
# one (None): each plain one must come out as `unit_payload_to_data` makes it, field for field.
_PAYLOADS = [
    (b'{"required":{"unit_id":"a","source":"x","status":"unknown"},'
     b'"optional":{"extensions":{"office.part":"word/document.xml","k":"v"}}}', True),
    (b'{"required":{"unit_id":"a","source":"","target":"t","status":"translated"}}', True),
    (b' { "required" : { "unit_id" : "\\u00e9\\ud83d\\ude00\\n\\"\\/" , "source" : "\xc3\xa9" , "x" : {"y": "z"} } ,'
     b' "top" : "t" , "optional" : { "other" : {} , "extensions" : {"a": "1", "b": "2", "a": "3"} } } ', True),
    (b'{"required":{}}', True),
    (b'{"required":{"unit_id":"a","source":"x","status":"bogus"}}', False),
    (b'{"required":{"unit_id":5,"source":"x"}}', False),
    (b'{"required":{"unit_id":"a","source":"x","target":null}}', False),
    (b'{"required":{"unit_id":"a","source":{"q":"r"}}}', False),
    (b'{"required":{"source":"x"},"optional":{"extensions":{"k":{"n":"m"}}}}', False),
    (b'{"required":{"source":"x"},"optional":"s"}', False),
    (b'{"required":{"source":"\\ud800"}}', False),
    (b'{"required":{"source":"\xed\xa0\x80"}}', False),
    (b'{"required":{"source":"\x01"}}', False),
    # Members nobody reads that are null, true or false leave the form plain; nesting deeper than
    # the plain form goes is left to the full decoding (it once overflowed the native stack).
    (b'{"required":{"unit_id":"a","x":null},"optional":{"y":true,"z":false}}', True),
    (b'{"required":{},"x":' + b'{"a":' * 200000 + b'""' + b'}' * 200000 + b'}', False),
    (b'{"required":{"source":"x"}} x', False),
    (b'{"required":{"unit_id":"a"},"required":{"unit_id":"b"}}', False),
    (b'{"optional":{}}', False),
    (b'[]', False),
    (b'', False),
]


def test_plain_unit_payloads_decode_natively_as_the_full_decoding_makes_them():
    import json

    from varnu import _interchange_native

    decoded = _interchange_native.office_payload_units([body for body, _ in _PAYLOADS])
    for (body, plain), item in zip(_PAYLOADS, decoded):
        assert (item is not None) == plain, body
        if plain:
            expected = unit_payload_to_data(json.loads(body.decode("utf-8")))
            assert item == expected and list(item[1].extensions.items()) == list(expected[1].extensions.items())


class _Text(str):
    pass


class _Number(int):
    def __repr__(self):
        return "seven"


_CONTROLS = "".join(chr(c) for c in range(32)) + "\x7f"
# (unit id, source, target, target locale, extensions, whether the native writer takes them)
_TRANSLATIONS = [
    ("u1", "Hello", "Hallo", None, {}, True),
    ("q", 'say "hi" \\ back', _CONTROLS, "de", {"office.part": "word/document.xml"}, True),
    ("wide", "é € \u2028\u2029 \U0001F600 \ufeff", "", "", {"é": "\U0001F600", "": ""}, True),
    ("nul\x00id", "a\x00b", "\x00", "de-CH", {"k\n": "v\t"}, True),
    ("values", "s", "t", None, {"int": 12, "neg": -7, "big": 2 ** 70, "ratio": 100.0, "small": 1e-05,
                                "large": 1e16, "tiny": 5e-324, "minus zero": -0.0, "nan": float("nan"),
                                "inf": float("inf"), "-inf": float("-inf"), "yes": True, "no": False,
                                "none": None}, True),
    ("lone", "\ud800", "t", None, {}, False),
    ("lone target", "s", "x\udfff", None, {}, False),
    ("lone key", "s", "t", None, {"\udc80": "v"}, False),
    ("lone value", "s", "t", None, {"k": "\ud83d\ude00"}, False),
    ("lone id \udcff", "s", "t", None, {}, False),
    ("lone locale", "s", "t", "de\ud800", {}, False),
    ("nested", "s", "t", None, {"list": [1, "a", None], "map": {"a": {"b": [1.5]}}}, False),
    ("keys", "s", "t", None, {1: "a", None: "b", True: "c", 2.5: "d"}, False),
    ("bad key", "s", "t", None, {(1, 2): "a"}, False),
    ("bad value", "s", "t", None, {"k": {1, 2}}, False),
    ("huge int", "s", "t", None, {"k": 10 ** 5000}, False),
    ("subclasses", _Text("s"), "t", None, {_Text("k"): _Text("v"), "n": _Number(7)}, False),
    ("oversized", "x" * 1100, "t", None, {}, False),
]


@pytest.mark.parametrize("unit_id, source, target, locale, extensions, plain", _TRANSLATIONS,
                         ids=[case[0].encode("utf-8", "backslashreplace").decode() for case in _TRANSLATIONS])
def test_translation_frames_are_written_natively_as_the_host_encoder_writes_them(unit_id, source, target, locale,
                                                                                    extensions, plain):
    from varnu import _native
    from varnu.office.protocol import _TranslationFrames

    targets = {} if locale is None else {locale: TargetData(text=target)}
    data = Data(source=source, target=None if locale else target, targets=targets, extensions=extensions)
    limit = 1024

    def outcome(encode):
        try:
            return encode()
        except Exception as error:  # the same error, of the same type, with the same text
            return type(error), str(error)

    expected = outcome(lambda: encode_frame(ProtocolFrame(
        FrameType.TRANSLATION_UNIT, REQUEST, data_to_unit_payload(unit_id, data, locale)), limit))
    frames = _TranslationFrames(REQUEST, locale, limit)
    assert outcome(lambda: frames(unit_id, data)) == expected
    assert outcome(lambda: frames(unit_id, data)) == expected  # the native writer's buffer is reused
    native = outcome(lambda: _native.office_unit_frame(expected[:28] if plain else b"h" * 28, unit_id, data.source,
                                                       target, locale, extensions, limit))
    assert (native is not None) == plain
    if plain:
        assert native == expected


_SEQUENCES = [
    [{"office.part": "word/document.xml"}] * 3,
    [{"k": "v"}, {"k": "w"}, {"k": "v"}, {"j": "v"}],
    [{"k": "1"}, {"k": 1}, {"k": "1"}, {"k": True}, {"k": "true"}, {"k": None}, {"k": "null"}],
    [{"a": "1", "b": "2"}, {"a": "1"}, {}, {"a": "1", "b": "2"}, {"b": "2", "a": "1"}],
    [{"k": 1.5}, {"k": 2.5}, {"k": 10 ** 20}, {"k": 10 ** 20 + 1}],
    [{"k": "é\n\"\\"}, {"k": "é\n\"\\"}, {"k": "é\n\"\\ "}],
]


@pytest.mark.parametrize("sequence", _SEQUENCES)
def test_translations_in_a_row_are_each_written_with_their_own_extensions(sequence):
    from varnu import _native

    pairs = [("u%d" % n, Data(source="s%d" % n, target="t", extensions=extensions))
             for n, extensions in enumerate(sequence)]
    limit = 1 << 20
    payloads, units, _, stop = _native.office_translation_payloads(pairs, None, 0, 0, limit, limit, 1 << 30, limit,
                                                                   False)
    assert stop is None and units == len(pairs)
    assert payloads == [encode_frame(ProtocolFrame(FrameType.TRANSLATION_UNIT, REQUEST,
                                                   data_to_unit_payload(unit_id, data)), limit)[32:]
                        for unit_id, data in pairs]
