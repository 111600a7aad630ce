"""The Python side's escapes and locale rules against the core's, which the native readers and
encoders use: one table of texts, every rule applied to each, both sides must agree."""

import json

import pytest
from lxml import etree

from varnu import _locales, _markup, _native
from varnu.db import _rows

TEXTS = [
    "",
    "plain text",
    "&<>\"'",
    "&amp; &#x27;",
    "a\\b\tc\nd\re",
    "\\N",
    "\b\f\x00\x01\x0b\x1f\x7f",
    "é\u2028\U0001F600 «»",
]
# Texts XML can carry (no C0 controls but TAB, LF and CR).
XML_TEXTS = [t for t in TEXTS if all(c in "\t\n\r" or c >= " " for c in t)]


def _lxml_text(value):
    element = etree.Element("a")
    element.text = value
    return etree.tostring(element, encoding="unicode")[3:-4]


def _lxml_attribute(value):
    element = etree.Element("a", b=value)
    return etree.tostring(element, encoding="unicode")[6:-3]


RULES = [
    ("escape_json_string", lambda t: json.dumps(t, ensure_ascii=False), TEXTS),
    ("escape_json_string", _rows._STORED_JSON_ENCODER.encode, TEXTS),
    ("escape_copy_text", _rows._copy_text, TEXTS),
    ("escape_markup_text", _markup.escape_text, TEXTS),
    ("escape_markup_attribute", _markup.escape_attribute, TEXTS),
    ("escape_xml_text", _lxml_text, XML_TEXTS),
    ("escape_xml_attribute", _lxml_attribute, XML_TEXTS),
]


@pytest.mark.parametrize(
    "native_name, python_rule, texts", RULES, ids=[f"{r[0]}-{i}" for i, r in enumerate(RULES)]
)
def test_escapes_agree(native_name, python_rule, texts):
    native = getattr(_native, native_name)
    assert [native(t) for t in texts] == [python_rule(t) for t in texts]


LOCALES = [
    "en", "EN", "pt_BR", "pt-br", "PT-BR", "zh-hant-tw", "ZH_HANT_TW", "sr_LATN_rs", "es-419",
    "sl-rozaj", "de-de-1996", "en--us", "en-", "-us", "_", "x-private-ab", "i-klingon",
    "EN_gb_oed", "ja-Jpan-JP-u-ca-japanese",
]  # fmt: skip


@pytest.mark.parametrize("tag", LOCALES)
def test_locale_rules_agree(tag):
    assert _native.canonical_locale(tag) == _locales.canonical_locale(tag)
    assert _native.base_language(tag) == _locales.base_language(tag)
    assert _native.normalize_locale(tag) == _locales.normalize_locale(tag)


@pytest.mark.parametrize(
    "prop_type",
    ["status", "x-status", "x-review-status", "x--status", "x-statu", "-status", "xstatus",
     "x-status-x", "statuses", "", "x-"],
)  # fmt: skip
def test_tmx_status_props_agree(prop_type):
    from varnu import _interchange_native
    from varnu.parsers.tmx.props import TmxProps

    assert TmxProps().is_status_prop(prop_type) == _interchange_native.is_tmx_status_prop(prop_type)
