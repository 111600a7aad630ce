import json
from decimal import Decimal
from types import MappingProxyType

import pytest

from varnu.data.structure import (
    BaseStructure,
    CodePart,
    Meta,
    PluralCategory,
    TextPart,
    TranslationStatus,
)
from varnu.data.tag_types import TieType
from varnu.io import load_varnu_json, load_varnu_json_bytes
from varnu.io.json import _parse_base, _parse_data, _parse_meta
import varnu.io


def load(doc):
    return load_varnu_json_bytes(json.dumps(doc).encode())


def unit(**fields):
    return load({"source_locale": "en", "data": {"u": {"source": "s", **fields}}}).data["u"]


def test_package_exports_only_the_two_loaders():
    assert varnu.io.__all__ == ["load_varnu_json", "load_varnu_json_bytes"]


def test_minimal_document():
    doc = load({"source_locale": "en"})
    assert isinstance(doc, BaseStructure)
    assert (doc.source_locale, doc.target_locale, doc.data) == ("en", None, {})
    assert (doc.format_version, doc.export_origin, doc.export_timestamp) == ("0.1", "", "")
    assert (doc.target_locales, doc.target_languages, doc.extensions) == ((), (), {})
    assert doc.source_language is None and doc.target_language is None


def test_full_unit_round():
    doc = {
        "source_locale": "en", "target_locale": "", "target_locales": ["de", 1, None],
        "format_version": None, "extensions": {"n": 1, "t": True, "z": None, "o": {"a": [1]}},
        "unknown": {"ignored": True},
        "data": {
            "u1": {
                "source": "Hello", "target": "Hallo", "status": "translated",
                "targets": {"fr": {"text": "Bonjour", "status": "draft", "tags": {"tag_map": [], "parts": {}},
                                   "meta": {"usage_count": "3"}}},
                "plural": {"variant": "one", "count": True, "category": "few", "extensions": {}},
                "tags": {"source_tag_map": {"1": {"id": "1", "type": "b.open", "position": "7"}},
                         "source_parts": [{"ref": None, "value": "x"}, {"value": 5}, {}]},
                "comments": [{"context": "note", "origin": {"system": "s"}}],
                "previous_context": {"unit_id": "u0", "source": 1},
                "extensions": {"k": 2},
            },
            "u2": {"source": 12},
            "u1 ": {"source": None},
        },
    }
    out = load(doc)
    assert out.target_locale == "" and out.target_locales == ("de", "1", "None")
    assert out.format_version == "None"
    assert out.extensions == {"n": "1", "t": "True", "z": "None", "o": "{'a': [1]}"}
    assert list(out.data) == ["u1", "u2", "u1 "]
    u1 = out.data["u1"]
    assert u1.status is TranslationStatus.TRANSLATED
    fr = u1.targets["fr"]
    assert (fr.text, fr.status, fr.meta.usage_count) == ("Bonjour", TranslationStatus.DRAFT, 3)
    assert fr.tags.tag_map == {} and fr.tags.parts == []
    assert (u1.plural.count, u1.plural.category) == (1, PluralCategory.FEW)
    tie = u1.tags.source_tag_map["1"]
    assert (tie.type, tie.position, tie.order, tie.attribute_data) == (TieType("b.open"), 7, 0, "")
    assert u1.tags.source_parts == [CodePart(ref="None"), TextPart(value="5"), TextPart(value="")]
    assert u1.comments[0].context == "note" and u1.comments[0].origin.system == "s"
    assert u1.previous_context.source == "1" and u1.next_context is None
    assert u1.extensions == {"k": "2"}
    assert out.data["u2"].source == "12" and out.data["u1 "].source == "None"
    assert out.data["u2"].meta == Meta() and out.data["u2"].status is TranslationStatus.UNKNOWN


def test_repeated_unit_id_keeps_first_position_last_value():
    raw = b'{"source_locale": "en", "data": {"a": {"source": "1"}, "b": {"source": "2"}, "a": {"source": "3"}}}'
    doc = load_varnu_json_bytes(raw)
    assert [(k, v.source) for k, v in doc.data.items()] == [("a", "3"), ("b", "2")]


@pytest.mark.parametrize(
    "doc, error, message",
    [
        ({}, KeyError, "source_locale"),
        ([], TypeError, "Expected JSON object, got list"),
        ({"data": None}, TypeError, "Expected JSON object, got NoneType"),
        ({"source_locale": "en", "data": {"u": {}}}, KeyError, "source"),
        ({"source_locale": "en", "data": {"u": []}}, TypeError, "Expected JSON object, got list"),
        ({"source_locale": "en", "target_locales": "de"}, TypeError, "Expected JSON list, got str"),
        ({"source_locale": "en", "extensions": []}, TypeError, "Expected JSON object, got list"),
    ],
)
def test_document_errors(doc, error, message):
    with pytest.raises(error) as exc:
        load(doc)
    assert message in str(exc.value)


@pytest.mark.parametrize(
    "fields, error, message",
    [
        ({"meta": None}, TypeError, "Expected JSON object, got NoneType"),
        ({"comments": None}, TypeError, "Expected JSON list, got NoneType"),
        ({"comments": [None]}, TypeError, "Expected JSON object, got NoneType"),
        ({"tags": []}, TypeError, "Expected JSON object, got list"),
        ({"tags": {"source_tag_map": [1]}}, TypeError, "Expected JSON object, got list"),
        ({"tags": {"source_parts": {"a": 1}}}, TypeError, "Expected JSON list, got dict"),
        ({"status": None}, ValueError, "None"),
        ({"status": "Translated"}, ValueError, "Translated"),
        ({"plural": {}}, KeyError, "variant"),
        ({"plural": {"variant": "x", "category": "several"}}, ValueError, "several"),
        ({"meta": {"max_length": 7.0}}, TypeError, "Expected int-compatible value, got float"),
        ({"meta": {"max_length": "seven"}}, ValueError, "seven"),
        ({"tags": {"source_tag_map": {"1": {"id": "1"}}}}, KeyError, "type"),
        ({"tags": {"source_tag_map": {"1": {"type": "b.open"}}}}, KeyError, "id"),
        ({"targets": {"de": "x"}}, TypeError, "Expected JSON object, got str"),
    ],
)
def test_unit_errors(fields, error, message):
    with pytest.raises(error) as exc:
        unit(**fields)
    assert message in str(exc.value)


def test_unit_decode_order_decides_the_error():
    # "plural" is decoded before "meta", and a plural's category after its variant.
    with pytest.raises(KeyError):
        unit(plural={"category": "bogus"}, meta=None)
    with pytest.raises(TypeError, match="Expected JSON object"):
        unit(tags=[], meta=None)
    # "data" is tested before the required "source_locale".
    with pytest.raises(TypeError):
        load({"data": 5})


@pytest.mark.parametrize(
    "position, expected",
    [("7", 7), (" -7 ", -7), ("1_000", 1000), (True, 1), (None, 0), (3, 3)],
)
def test_integer_conversion(position, expected):
    tie = unit(tags={"source_tag_map": {"1": {"id": "1", "type": "b.open", "position": position}}}).tags
    assert tie.source_tag_map["1"].position == expected


def test_falsy_tag_maps_and_part_lists():
    tags = unit(tags={"source_tag_map": 0, "target_tag_map": "", "source_parts": False, "target_parts": {}}).tags
    assert tags.source_tag_map == {} and tags.target_tag_map == {}
    assert tags.source_parts == [] and tags.target_parts == []
    assert unit(tags=None).tags is None


def test_nan_and_infinity():
    raw = b'{"source_locale": "en", "data": {"u": {"source": NaN}}}'
    assert load_varnu_json_bytes(raw).data["u"].source == "nan"
    raw = b'{"source_locale": "en", "data": {"u": {"source": "s", "plural": {"variant": "v", "count": Infinity}}}}'
    with pytest.raises(TypeError, match="Expected int-compatible value, got float"):
        load_varnu_json_bytes(raw)


def test_byte_order_mark(tmp_path):
    raw = b'\xef\xbb\xbf{"source_locale": "en"}'
    assert load_varnu_json_bytes(raw).source_locale == "en"
    path = tmp_path / "doc.json"
    path.write_bytes(raw)
    with pytest.raises(json.JSONDecodeError) as exc:
        load_varnu_json(path)
    assert exc.value.pos == 0
    path.write_bytes(raw[3:])
    assert load_varnu_json(str(path)).source_locale == "en"


def test_loader_failures(tmp_path):
    with pytest.raises(OSError):
        load_varnu_json(tmp_path / "missing.json")
    with pytest.raises(TypeError):
        load_varnu_json(12)
    with pytest.raises(UnicodeDecodeError):
        load_varnu_json_bytes(b'{"source_locale": "\xff"}')
    with pytest.raises(json.JSONDecodeError):
        load_varnu_json_bytes(b'{"source_locale": ')
    with pytest.raises(TypeError, match="bytes object expected; got bytearray"):
        load_varnu_json_bytes(bytearray(b"{}"))


# ---- a caller's own mapping ----

_NOT_JSON = "union[str, int, float, bool, None, list, dict] object expected; got "


@pytest.mark.parametrize(
    "fields, received",
    [
        ({"source": b"s"}, "bytes"),
        ({"target": ("t",)}, "tuple[str]"),
        ({"targets": MappingProxyType({})}, "mappingproxy"),
        ({"targets": {"de": MappingProxyType({"text": "x"})}}, "mappingproxy"),
        ({"status": TranslationStatus.NEW, "meta": {"max_length": Decimal(3)}}, "decimal.Decimal"),
        ({"plural": {"variant": "v", "category": frozenset()}}, "frozenset"),
        ({"tags": {"source_tag_map": b""}}, "bytes"),
        ({"tags": {"source_parts": [{"ref": object()}]}}, "object"),
        ({"comments": [{"context": "c", "origin": {"system": 1j}}]}, "complex"),
        ({"extensions": {"k": {1, 2}}}, "set"),
        ({"meta": {"created": b"today"}}, "bytes"),
    ],
)
def test_value_the_json_decoder_never_produces(fields, received):
    raw = {"source": "s", **fields}
    with pytest.raises(TypeError) as exc:
        _parse_data(raw)
    assert str(exc.value) == _NOT_JSON + received


def test_caller_mapping_of_json_values_decodes():
    raw = MappingProxyType({"source_locale": "en", "target_locales": ["de"], "data": {"u": {"source": "s"}}})
    doc = _parse_base(raw)
    assert doc.target_locales == ("de",) and doc.data["u"].source == "s"
    assert _parse_meta(MappingProxyType({"usage_count": "2"})).usage_count == 2
    with pytest.raises(TypeError, match=_NOT_JSON.replace("[", r"\[").replace("]", r"\]") + "bytes"):
        _parse_base({"source_locale": "en", "target_locales": [b"de"]})
