"""Reducing and splitting whole documents per target locale."""

import pytest

from varnu.data.structure import (
    BaseStructure,
    Comment,
    Data,
    Origin,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from varnu.data.tag_types import TieData, TieType
from varnu.data._target_rules import base_language, legacy_target_locale
from varnu.data.targets import _document_target_locales, select_target, split_targets

TRANSLATED = TranslationStatus.TRANSLATED
REVIEWED = TranslationStatus.REVIEWED


def _document(target_locale=None, target_locales=(), **units):
    return BaseStructure(
        "en",
        target_locale,
        dict(units),
        target_locales=target_locales,
        format_version="2.0",
        export_origin="origin",
        export_timestamp="stamp",
        source_language="en",
        target_language="ignored",
        target_languages=("ignored",),
        extensions={"input_format": "po", "k": [1]},
    )


def test_locale_order_header_then_target_locale_then_units():
    document = _document(
        None,
        ("de", "fr", "de", ""),
        u1=Data("a", targets={"it": TargetData(text="i"), "de": TargetData(text="d")}),
        u2=Data("b", targets={"es": TargetData(text="e")}),
    )
    assert list(split_targets(document)) == ["de", "fr", "it", "es"]
    document.target_locale = "pt"
    assert _document_target_locales(document) == ("de", "fr", "pt", "it", "es")


def test_requested_locales_deduplicated_and_used_as_given():
    document = _document("fr", u1=Data("a", target="x"))
    result = split_targets(document, ("fr", "fr", " de", "de"))
    assert list(result) == ["fr", " de", "de"]
    assert result[" de"].target_locale == " de"


@pytest.mark.parametrize("blank", ["", "   ", "\u00a0", "\t\n"])
def test_blank_requested_locale_refused(blank):
    with pytest.raises(ValueError, match="^target locales cannot contain an empty value$"):
        split_targets(_document(), ("fr", blank))


def test_locale_limit_for_requested_and_found_locales():
    document = _document()
    assert len(split_targets(document, tuple("l%d" % i for i in range(256)))) == 256
    with pytest.raises(ValueError, match="^target split supports at most 256 locales$"):
        split_targets(document, tuple("l%d" % i for i in range(257)))
    found = _document(None, tuple("l%d" % i for i in range(257)))
    with pytest.raises(ValueError, match="^target split supports at most 256 locales$"):
        split_targets(found)
    # Duplicates do not count.
    assert len(split_targets(document, tuple("l%d" % (i % 256) for i in range(400)))) == 256


@pytest.mark.parametrize(
    "target_locale, target_locales, legacy",
    [
        ("fr", ("de",), "fr"),
        ("", ("de",), ""),
        (None, ("fr", "fr"), "fr"),
        (None, ("fr", "", "fr"), "fr"),
        (None, ("fr", "de"), None),
        (None, (), None),
    ],
)
def test_legacy_locale(target_locale, target_locales, legacy):
    assert legacy_target_locale(target_locale, target_locales) == legacy


def test_legacy_target_kept_only_for_its_locale():
    unit = Data("a", target="legacy fr", status=TRANSLATED)
    document = _document("fr", u1=unit)
    result = split_targets(document, ("fr", "de"))
    assert result["fr"].data["u1"].target == "legacy fr"
    assert result["fr"].data["u1"].status is TRANSLATED
    assert result["de"].data["u1"].target is None
    assert result["de"].data["u1"].status is TRANSLATED
    assert list(split_targets(document, ("fr", "de"), include_missing=False)["de"].data) == []
    # Without a legacy locale no produced document carries the legacy text.
    for locales in (("fr", "de"), ()):
        ambiguous = _document(None, locales, u1=Data("a", target="x"))
        for produced in split_targets(ambiguous, ("fr", "de")).values():
            assert produced.data["u1"].target is None


@pytest.mark.parametrize(
    "has_target, legacy, include_missing, expected",
    [
        (True, True, False, "per-locale"),
        (True, False, False, "per-locale"),
        (False, True, False, "legacy"),
        (False, False, True, None),
        (False, False, False, "absent"),
    ],
)
def test_how_one_unit_fares(has_target, legacy, include_missing, expected):
    targets = {"fr": TargetData(text="per-locale")} if has_target else {}
    unit = Data("a", target="legacy" if legacy else None, targets=targets)
    document = _document("fr" if legacy else None, u1=unit)
    result = split_targets(document, ("fr",), include_missing=include_missing)["fr"]
    if expected == "absent":
        assert result.data == {}
    else:
        assert result.data["u1"].target == expected
        assert result.data["u1"].targets == {}


def test_produced_header():
    document = _document("fr", ("de",), u1=Data("a"))
    produced = select_target(document, "pt_BR")
    assert produced.source_locale == "en"
    assert produced.target_locale == "pt_BR"
    assert produced.target_locales == ("pt_BR",)
    assert produced.target_language == "pt"
    assert produced.target_languages == ("pt",)
    assert (produced.format_version, produced.export_origin, produced.export_timestamp) == ("2.0", "origin", "stamp")
    assert produced.source_language == "en"
    assert produced.extensions == document.extensions
    assert produced.extensions is not document.extensions
    # The extension values themselves are shared (a shallow copy).
    assert produced.extensions["k"] is document.extensions["k"]


def test_select_target_for_unknown_locale_keeps_every_unit():
    document = _document(None, (), u1=Data("a", targets={"fr": TargetData(text="f")}), u2=Data("b"))
    produced = select_target(document, "xx")
    assert list(produced.data) == ["u1", "u2"]
    assert all(unit.target is None for unit in produced.data.values())


@pytest.mark.parametrize("locale, base", [("pt_BR", "pt"), ("zh-Hant-TW", "zh"), ("EN", "en"), ("", ""), ("_x", "")])
def testbase_language(locale, base):
    assert base_language(locale) == base


def _rich_unit():
    tie = TieData("1", TieType.B_OPEN, attributes={"class": "x"})
    return Data(
        "a",
        targets={
            "fr": TargetData(
                text="f",
                tags=TargetTags(tag_map={"1": tie}, parts=[TextPart("f")]),
                comments=[Comment("c", origin=Origin(project="p"))],
                extensions={"e": "1"},
            ),
            "de": TargetData(text="d"),
        },
        tags=Tags(source_tag_map={"1": TieData("1", TieType.B_OPEN)}, source_parts=[TextPart("a")]),
        comments=[Comment("unit", origin=Origin(project="q"))],
        extensions={"u": "1"},
    )


def test_produced_documents_share_nothing_mutable():
    document = _document(None, (), u1=_rich_unit())
    before = _document(None, (), u1=_rich_unit())
    result = split_targets(document)
    for produced in result.values():
        unit = produced.data["u1"]
        unit.tags.source_tag_map["1"].attributes["new"] = "y"
        unit.tags.source_parts.append(TextPart("z"))
        unit.tags.target_tag_map.clear()
        unit.comments[0].origin.project = "changed"
        unit.comments.append(Comment("more"))
        unit.meta.extensions["m"] = 1
        unit.extensions["x"] = 1
        produced.extensions["x"] = 1
    assert document == before
    assert result["de"].data["u1"].comments[0].origin.project == "changed"
    assert result["fr"].data["u1"].comments[0].context == "c"


def test_unit_map_changing_during_selection():
    document = _document(u1=Data("a"), u2=Data("b"))

    class Meddling(dict):
        def get(self, key, default=None):
            document.data["u3"] = Data("c")
            return super().get(key, default)

    document.data["u1"].targets = Meddling()
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        select_target(document, "fr")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda d: split_targets(d, ["fr"]), "tuple object expected; got list"),
        (lambda d: split_targets(d, ("fr", 1)), "str object expected; got int"),
        (lambda d: split_targets(d, include_missing=1), "bool object expected; got int"),
        (lambda d: select_target(d, None), "str object expected; got None"),
        (
            lambda d: split_targets(StreamingStructure("en", None, iter(())), ()),
            "varnu.data.structure.BaseStructure object expected; got varnu.data.structure.StreamingStructure",
        ),
        (
            lambda d: split_targets(_document(None, (), u1=Data("a", targets={"fr": "x"}))),
            "varnu.data.structure.TargetData or None object expected; got str",
        ),
        (lambda d: split_targets(_document(None, (), u1="x")), "varnu.data.structure.Data object expected; got str"),
        (lambda d: split_targets(_document(None, (5,))), "str object expected; got int"),
    ],
)
def test_type_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call(_document())
    assert str(caught.value) == message


def test_blank_locale_reported_before_the_document_is_read():
    broken = _document(None, (5,))
    with pytest.raises(ValueError, match="empty value"):
        split_targets(broken, ("",))
