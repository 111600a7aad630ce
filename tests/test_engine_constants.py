"""The modules' limits, kinds and vocabularies whose work is done by a native engine hold the
engine's own values, taken from the binding rather than written a second time."""

import importlib
import re

import pytest

from varnu import _interchange_native, _native

# (module, name, the binding's name for the engine constant)
BOUND = [
    ("varnu.parsers.html.extraction", "_OPAQUE_TAGS", "HTML_OPAQUE_TAGS"),
    ("varnu.exporters.html", "_VOID_TAGS", "HTML_VOID_TAGS"),
    ("varnu.exporters.html", "_RAW_TEXT_TAGS", "HTML_RAW_TEXT_TAGS"),
    ("varnu.exporters.po", "_VARNU_UNIT_ID_COMMENT_PREFIX", "PO_UNIT_ID_MARKER_PREFIX"),
    ("varnu.exporters.po", "_SINGULAR_ENTRY", "PO_SINGULAR_ENTRY"),
    ("varnu.exporters.po", "_PLURAL_ENTRY", "PO_PLURAL_ENTRY"),
    ("varnu.exporters.po", "_MAX_PO_ENTRY_BYTES", "PO_MAX_ENTRY_BYTES"),
    ("varnu.exporters.po", "_MAX_REPEATED_FIELDS", "PO_MAX_REPEATED_FIELDS"),
    ("varnu.exporters.po", "_MAX_PLURAL_OUTPUT_FORMS", "PO_MAX_PLURAL_OUTPUT_FORMS"),
    ("varnu.exporters.po", "_MAX_GETTEXT_INDEX", "PO_MAX_GETTEXT_INDEX"),
    ("varnu.exporters.po", "_SPOOL_MEMORY_BYTES", "PO_SPOOL_MEMORY_BYTES"),
    ("varnu.exporters.json_i18n", "_BRANCH_NODE", "JSON_I18N_BRANCH_NODE"),
    ("varnu.exporters.json_i18n", "_VALUE_NODE", "JSON_I18N_VALUE_NODE"),
    ("varnu.exporters.json_i18n", "_JSON_WRITE_CHUNK_CHARS", "JSON_I18N_WRITE_CHUNK_CHARS"),
    ("varnu.exporters.idml", "_MAX_OUTPUT_STORY_BYTES", "IDML_MAX_OUTPUT_STORY_BYTES"),
    ("varnu.exporters.regen", "_MAX_PO_BLOCK_CHARACTERS", "PO_REGEN_MAX_BLOCK_CHARACTERS"),
    ("varnu.office.backend", "_MACRO_PACKAGE_ERROR", "OFFICE_MACRO_PACKAGE_ERROR"),
    ("varnu.format_detection", "_VARNU_MAX_LINE_BYTES", "VARNU_MAX_LINE_BYTES"),
    ("varnu.format_detection", "_JSON_PROBE_CHUNK_CHARS", "JSON_PROBE_CHUNK_CHARS"),
    ("varnu.format_detection", "_JSON_PROBE_CAPTURE_CHARS", "JSON_PROBE_CAPTURE_CHARS"),
    ("varnu.format_detection", "_JSON_PROBE_MAX_DEPTH", "JSON_PROBE_MAX_DEPTH"),
    ("varnu.io.legacy_json_stream", "_READ_CHUNK_CHARS", "JSON_READ_CHUNK_CHARS"),
    ("varnu.io.legacy_json_stream", "_MAX_CAPTURE_BYTES", "JSON_MAX_CAPTURE_BYTES"),
]


def _engine(name):
    # A reader's constant is bound with the readers, a writer's with the writers.
    (bound,) = [getattr(module, name) for module in (_native, _interchange_native) if hasattr(module, name)]
    return bound


@pytest.mark.parametrize(("module", "name", "engine"), BOUND)
def test_module_constant_is_the_engines(module, name, engine):
    value = getattr(importlib.import_module(module), name)
    assert type(value) is type(_engine(engine))
    assert value == _engine(engine)


@pytest.mark.parametrize(
    ("index", "accepted"),
    [("0", True), ("4294967295", True), ("4294967296", False)],
)
def test_gettext_index_limit_is_the_one_the_writer_enforces(index, accepted):
    from varnu.exporters import po

    assert (int(index) <= po._MAX_GETTEXT_INDEX) is accepted
    if accepted:
        assert _native.po_gettext_index(index) == int(index)
    else:
        with pytest.raises(ValueError, match=str(po._MAX_GETTEXT_INDEX)):
            _native.po_gettext_index(index)


@pytest.mark.parametrize(
    "unit_id",
    ["a[1]", "a[1][2]", "[3]", "a[]", "a[x]", "a[-1]", "a[1]\n", "a\n[1]", "a[01]", "a[1] ", "plain",
     # Digits as ASCII and of other scripts, leading zeros, and indexes at the bound.
     "a[4294967295]", "a[04294967295]", "a[0000000000001]", "a[0000000000]", "a[\u0663]", "a[1\u0663]",
     "a[\uff11]", "a[1a]", "a[ 1]"],
)
def test_plural_suffix_pattern_is_the_writers_rule(unit_id):
    from varnu.exporters import po

    found = re.fullmatch(po._PLURAL_SUFFIX_PATTERN, unit_id)
    expected = None if found is None else (found.group(1), int(found.group(2)))
    assert _native.po_plural_suffix(unit_id) == expected


@pytest.mark.parametrize("unit_id", ["a[4294967296]", "a[004294967296]", "a[\u0664294967296]", "a[99999999999]"])
def test_a_plural_suffix_past_the_bound_is_refused_naming_its_value(unit_id):
    shown = str(int(unit_id[2:-1]))
    with pytest.raises(ValueError, match=r"must not exceed 4294967295, got %s$" % shown):
        _native.po_plural_suffix(unit_id)


@pytest.mark.parametrize(
    "plural_forms",
    ["nplurals=2; plural=(n != 1);", "plural=n; nplurals = 3", " nplurals=1 ", "nplurals=x; nplurals=4",
     "NPLURALS=2", "nplurals=2x", "nplurals=", ""],
)
def test_nplurals_pattern_is_the_writers_rule(plural_forms):
    from varnu.exporters import po

    expected = None
    for piece in plural_forms.split(";"):
        found = re.fullmatch(po._NPLURALS_PATTERN, piece.strip())
        if found:
            expected = int(found.group(1))
            break
    assert _native.po_gettext_nplurals(plural_forms) == expected
