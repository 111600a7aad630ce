"""Reading TMX files: the base parser's header path, the extractor over the native records, the
gettext data, the whole-document road and the parallel projection."""

import asyncio
import gc
import sys

import pytest

import varnu.parse
import varnu.stream
from varnu._interchange_native import Reader, TmxUnits, materialize_interchange
from varnu.data.structure import BaseStructure, Comment, TargetData, TranslationStatus
from varnu.parsers._plural_groups import hold_plural_groups
from varnu.parsers.interchange import iter_native_records
from varnu.parsers.tmx import base as tmx_base
from varnu.parsers.tmx import extraction as tmx_extraction
from varnu.parsers.tmx.base import TmxParser
from varnu.parsers.tmx.extraction import TmxExtractor
from varnu.parsers.tmx.models import TmxParseMode
from varnu.parsers.tmx.parallel import TmxParallelOptions, extract_tmx_parallel
from varnu.types.content import TagSyntax, UnsupportedTagPolicy
from whole_roads import ROAD_OPTION_IDS, ROAD_OPTIONS, assert_roads_agree

HEADER = '<header creationtool="t" srclang="en-US" adminlang="en"/>'


def tmx(tmp_path, body, header=HEADER, name="a.tmx"):
    path = tmp_path / name
    path.write_text(
        f'<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4">{header}<body>{body}</body></tmx>',
        encoding="utf-8",
    )
    return str(path)


def tu(tuid, *variants, extra="", attrs=""):
    tuid_attr = "" if tuid is None else f' tuid="{tuid}"'
    tuvs = "".join(f'<tuv xml:lang="{lang}"><seg>{text}</seg></tuv>' for lang, text in variants)
    return f"<tu{tuid_attr}{attrs}>{extra}{tuvs}</tu>"


def raw(path, **kwargs):
    return list(TmxExtractor(path, **kwargs)._extract())


def plain(**kwargs):
    return dict(runtime_placeholders=False, inline_placeholders=False, **kwargs)


# --- the base parser ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "tag, expected",
    [
        ("en_us", ("en", "en-US")),
        ("ZH-hant-tw", ("zh", "zh-Hant-TW")),
        ("sr_LATN_rs", ("sr", "sr-Latn-RS")),
        ("es-419", ("es", "es-419")),
        ("sl-rozaj", ("sl", "sl-rozaj")),
        ("de-de-1996", ("de", "de-DE-1996")),
        ("en--us", ("en", "en--US")),
        ("en-", ("en", "en-")),
    ],
)
def test_locale_strings(tag, expected):
    assert TmxParser("x")._parse_locale_string(tag) == expected


def test_locale_string_errors_and_bases():
    parser = TmxParser("x")
    with pytest.raises(ValueError, match="Cannot parse empty language string"):
        parser._canonical_locale("")
    assert parser._base_lang("pt_BR") == "pt" and parser._base_lang("") == ""
    assert parser._compare_base_lang("en-US", "EN_gb") and not parser._compare_base_lang("en", "")


def test_header_path_stops_once_both_languages_are_known(tmp_path):
    # Everything after the header is malformed: it is never read.
    path = tmp_path / "a.tmx"
    path.write_text('<tmx><header srclang="en" tgtlang="de"/><body><tu><broken></tmx>')
    parser = TmxParser(str(path))
    parser._initialize_from_file()
    assert (parser.source_locale, parser.target_locales) == ("en", ("de",))


def test_header_path_takes_missing_languages_from_units_and_warns_on_mismatch(tmp_path, monkeypatch):
    warnings = []
    monkeypatch.setattr(tmx_base.logger, "warning", warnings.append)
    body = tu("a", ("en-US", "x"), ("en-GB", "y")) + tu("b", ("en-US", "x"), ("en-GB", "y"), ("fr-FR", "z"))
    parser = TmxParser(tmx(tmp_path, body, header='<header srclang="*all*"/>'))
    parser._initialize_from_file()
    assert (parser.source_locale, parser.target_locale) == ("en-US", "fr-FR")
    parser = TmxParser(tmx(tmp_path, "", header='<header srclang="de-DE"/>'), source_language="en-US")
    parser._initialize_from_file()
    assert warnings == ["Provided source 'en-US' mismatches header 'de-DE'"]
    assert parser.native_source == "en-US"


def test_languages_fixed_at_construction_without_the_header():
    parser = TmxParser("missing.tmx", "en_gb", "fr", parse_header=False)
    parser._initialize_from_file()  # reads nothing
    assert (parser.source_locale, parser.source_language, parser.target_locales) == ("en-GB", "en", ("fr",))


# --- the extractor ------------------------------------------------------------------------------


def test_simple_and_complex_units_read_alike(tmp_path):
    body = (
        tu("plain", ("en-US", "Hello"), ("de-DE", "Hallo"), ("fr-FR", ""))
        + tu(None, ("en-US", "A"))
        + tu("", ("en-US", "B"))
        + tu(None, ("en_us", "C <ph/>"), ("de-DE", "D"), extra="<note>n</note>")
        + '<tu tuid="noseg"><tuv xml:lang="en-US"><seg>S</seg></tuv><tuv xml:lang="it"/><tuv><seg>x</seg></tuv></tu>'
    )
    items = raw(tmx(tmp_path, body))
    assert [unit_id for unit_id, _ in items] == ["plain", "auto_0", "auto_1", "auto_2", "noseg"]
    first = items[0][1]
    assert first.targets == {"de-DE": TargetData("Hallo"), "fr-FR": TargetData(None)}
    assert (first.target, first.status, first.extensions) == (None, TranslationStatus.UNKNOWN, {"unit_id": "plain"})
    assert items[2][1].extensions == {"unit_id": ""}
    rich = items[3][1]
    assert rich.source == "C " and rich.tags.source_parts and rich.comments[0].context == "n"
    assert items[4][1].targets == {}


def test_requested_target_and_registered_locales(tmp_path):
    body = tu("a", ("en-US", "s"), ("de-DE", "d"), ("fr-FR", "f")) + tu("b", ("en-GB", "s2"), ("de-DE", ""))
    path = tmx(tmp_path, body)
    requested = raw(path, target_language="de-DE")
    assert [(u.target, u.targets) for _, u in requested] == [("d", {}), (None, {})]
    extractor = TmxExtractor(path)
    items = list(extractor.extract(**plain()))
    assert list(items[0][1].targets) == ["de-DE", "fr-FR"]
    # Source variants match the source locale exactly once it is known: en-GB is a target.
    assert items[1][1].source == ""
    assert extractor.target_locales == ("de-DE", "fr-FR", "en-GB")


@pytest.mark.parametrize(
    "mode, status, comments",
    [
        (TmxParseMode.FULL, TranslationStatus.APPROVED, ["n"]),
        (TmxParseMode.TEXT, TranslationStatus.UNKNOWN, []),
        (TmxParseMode.TEXT_WITH_STATUS, TranslationStatus.APPROVED, []),
    ],
)
def test_parse_modes(tmp_path, mode, status, comments):
    extra = '<prop type="X-Status"> Approved </prop><prop type="x-other">o</prop><note>n</note>'
    [(_, unit)] = raw(tmx(tmp_path, tu("a", ("en-US", "s"), extra=extra)), mode=mode)
    assert unit.status is status
    assert [c.context for c in unit.comments] == comments


@pytest.mark.parametrize("notes", [1, 2, 3, 5])
def test_a_units_comment_list_is_no_larger_than_the_hosts_list_of_its_comments(tmp_path, notes):
    extra = "".join(f"<note>n{i}</note>" for i in range(notes))
    path = tmx(tmp_path, tu("a", ("en-US", "s"), ("de-DE", "t"), extra=extra))
    [(_, streamed)] = raw(path)
    document = varnu.parse.tmx(path, progress=False)
    for unit in (streamed, document.data["a"]):
        assert [c.context for c in unit.comments] == [f"n{i}" for i in range(notes)]
        # Room left for comments that never come would cost every unit that has any.
        assert sys.getsizeof(unit.comments) == sys.getsizeof([None] * notes)


def test_domain_options_and_argument_types(tmp_path):
    path = tmx(tmp_path, tu("a", ("en-US", "s")) + tu("b", ("en-US", "t"), extra="<note>x</note>"))
    assert [u.extensions["domain"] for _, u in raw(path, domain="legal")] == ["legal", "legal"]
    with pytest.raises(TypeError):
        TmxExtractor(path, mode="full")
    with pytest.raises(TypeError):
        TmxExtractor(path).extract(tag_syntax="native")
    extractor = TmxExtractor(path)
    extractor.close()
    extractor.close()


def test_header_is_known_before_the_first_unit(tmp_path):
    extractor = TmxExtractor(tmx(tmp_path, tu("a", ("en-us", "s"), ("de", "d"))))
    extractor._initialize_from_file()
    # A header without tgtlang selects no target: the units' first target locale is not named.
    assert (extractor.source_locale, extractor.native_source_base, extractor.target_locale) == ("en-US", "en", None)
    assert extractor.extensions["admin_locale"] == "en" and extractor.export_origin == "t"
    extractor.close()
    without = TmxExtractor(extractor.filepath, parse_header=False)
    without._initialize_from_file()
    assert (without.extensions, without.export_origin, without.source_locale) == ({}, "", "en-US")
    without.close()


@pytest.mark.parametrize(
    "fragment, error",
    [
        (None, "Native TMX parser returned a complex unit without XML"),
        (b"<a><b><tu/></b></a>", "Native TMX parser returned an invalid unit fragment"),
    ],
)
def test_invalid_complex_records(fragment, error):
    with pytest.raises(ValueError, match=error):
        TmxExtractor("x")._native_record((True, "id", "", None, [], "unknown", {}, fragment))


def test_fragment_unit_below_its_root_keeps_the_record_id():
    record = (True, "rec", "", None, [], "unknown", {}, b'<body><tu tuid="own"><tuv xml:lang="en"><seg>x</seg></tuv></tu></body>')
    extractor = TmxExtractor("x", "en")
    assert extractor._native_record(record)[0] == "rec"


def test_asynchronous_twin(tmp_path):
    path = tmx(tmp_path, "".join(tu(f"u{i}", ("en-US", f"s{i}")) for i in range(600)))

    async def run():
        async with TmxExtractor(path).extract_async(**plain()) as items:
            return [unit_id async for unit_id, _ in items]

    assert asyncio.run(run()) == [f"u{i}" for i in range(600)]


# --- gettext data -------------------------------------------------------------------------------


def po(tuid, index=None, msgid=None, plural=None, entry=None, extra=""):
    props = ""
    for kind, value in (("x-po-msgid", msgid), ("x-po-msgid-plural", plural),
                        ("x-po-plural-index", index), ("x-po-entry-index", entry)):  # fmt: skip
        if value is not None:
            props += f'<prop type="{kind}">{value}</prop>'
    return tu(tuid, ("en", f"{tuid} source"), ("de", f"{tuid} target"), extra=props + extra)


def test_plural_forms_are_linked_to_their_root(tmp_path):
    body = (
        po("e1[0]", "0", "apple", "apples")
        + po("e1[1]", "1")
        + po("k", None, "m", None, extra='<prop type="x-po-translator-comment">t</prop><note>t</note><note>u</note>')
        + po("x", "3", entry="42")
    )
    units = dict(raw(tmx(tmp_path, body, header="<header/>"), mode=TmxParseMode.TEXT))
    root, form, single, orphan = units.values()
    assert (root.plural.variant, root.plural.extensions) == ("apples", {"gettext_index": "0"})
    assert {k: root.extensions[k] for k in ("po_msgid", "po_msgid_plural", "gettext_index", "po_entry_index")} == {
        "po_msgid": "apple", "po_msgid_plural": "apples", "gettext_index": "0", "po_entry_index": "e1",
    }  # fmt: skip
    assert (form.extensions["po_msgid"], form.plural.variant, "po_msgid_plural" in form.extensions) == ("apple", "", False)
    assert single.plural is None and "gettext_index" not in single.extensions
    assert orphan.extensions["po_entry_index"] == "42"


def test_flags_previous_comments_and_header_keys(tmp_path):
    extra = (
        '<prop type="x-po-flags">c-format, fuzzy</prop><prop type="x-po-previous">a</prop>'
        '<prop type="x-po-previous">b</prop><prop type="x-po-msgctxt">menu</prop>'
        '<prop type="x-po-extracted-comment">e</prop><prop type="x-po-translator-comment">t</prop>'
        "<note>t</note><note>other</note>"
    )
    header = '<header><prop type="x-po-header-flags">fuzzy</prop></header>'
    extractor = TmxExtractor(tmx(tmp_path, po("m[0]", "0", "one", "many", extra=extra), header=header))
    [(_, unit)] = list(extractor._extract())
    assert unit.status is TranslationStatus.DRAFT
    assert unit.extensions["po_previous"] == "a\nb"
    assert [(c.context, c.context_key) for c in unit.comments] == [("other", None), ("e", "menu"), ("t", None)]
    assert extractor.extensions["po_header_flags"] == "fuzzy" == extractor.extensions["property.x_po_header_flags"]


def straddling_groups():
    """Plural groups of three forms whose first form lacks the plural text a later one brings."""
    body = ""
    for n in range(7):
        body += po(f"g{n}[0]", "0", f"m{n}") + po(f"g{n}[1]", "1") + po(f"g{n}[2]", "2", plural=f"ms{n}")
        body += tu(f"plain{n}", ("en", f"p{n}"))
    return body


def test_no_unit_leaves_before_its_plural_group_is_complete(tmp_path):
    path = tmx(tmp_path, straddling_groups(), header="<header/>")
    seen = [(unit_id, unit.plural.variant if unit.plural else None) for unit_id, unit in TmxExtractor(path)._extract()]
    roots = [variant for unit_id, variant in seen if unit_id.endswith("[0]")]
    assert roots == [f"ms{n}" for n in range(7)]


def test_a_form_after_its_group_ended_never_changes_the_released_root(tmp_path):
    body = po("g[0]", "0", "m") + tu("between", ("en", "x")) + po("g[1]", "1", plural="late")
    items = raw(tmx(tmp_path, body, header="<header/>"))
    assert items[0][1].plural.variant == ""
    assert items[2][1].extensions["po_msgid"] == "m"


@pytest.mark.parametrize("workers", [1, 2, 3, 5])
@pytest.mark.parametrize("batch_units", [1, 2, 5])
def test_parallel_road_yields_the_serial_road(tmp_path, workers, batch_units):
    body = straddling_groups() + tu("tags", ("en", "a <bpt i='1'/>%s b<ept i='1'/>"), ("de", "c {n}"))
    path = tmx(tmp_path, body, header="<header/>")
    options = dict(include_tags=True, tag_syntax=TagSyntax.XLIFF_20, unsupported_tags=UnsupportedTagPolicy.PLACEHOLDER)
    serial = list(TmxExtractor(path).extract(**options))
    parallel = extract_tmx_parallel(
        path, options=TmxParallelOptions(workers=workers, batch_units=batch_units), **options
    )
    assert list(parallel) == serial
    assert [u.plural.variant for i, u in serial if i.endswith("[0]")] == [f"ms{n}" for n in range(7)]


# --- the whole-document road --------------------------------------------------------------------

ROADS = {
    "plain": tu("a", ("en-US", "Hello"), ("de-DE", "Hallo"), ("fr", "")),
    "notes": tu("a", ("en-US", "s"), extra="<note>n1</note><note> </note>"),
    "props": tu("a", ("en-US", "s"), ("de-DE", "d"), extra='<prop type="x-project">p</prop><prop type="status">final</prop>'),
    "inline": tu("a", ("en-US", 'Click <bpt i="1">&lt;b&gt;</bpt>here<ept i="1"/> <hi>now</hi>'), ("de-DE", "<ph/>x")),
    "gettext": straddling_groups() + po("k", None, "m", None, extra='<prop type="x-po-flags">fuzzy</prop>'),
    "metadata": tu("a", ("en-US", "s"), attrs=' changedate="d" usagecount="7" creationid="me"'),
    "namespaces": (
        '<tu xmlns:v="urn:v" tuid="n"><tuv xml:lang="en-US"><seg>a<v:ph v:k="1"/>&amp;&lt;"\'</seg></tuv></tu>'
        + tu("b", ("en-US", "x\r\ty"))
    ),
    "generated ids": tu(None, ("en-US", "a")) + tu(None, ("en-US", "b"), extra="<note>n</note>") + tu(None, ("en-US", "c")),
    "comments and pis": '<tu tuid="c"><!-- c --><?pi d?><tuv xml:lang="en-US"><!--x--><seg>s</seg></tuv></tu>',
    "cdata": '<tu tuid="c"><tuv xml:lang="en-US"><seg><![CDATA[<b>&]]> and more</seg></tuv></tu>',
    # Unicode case and white space: the whole-document road hands these units to the extractor.
    "unicode rules": (
        po("h[0]", "0", "m")
        + po("h[1]", "1", plural="ps", extra='<prop type="x-\u00dcnknown">v</prop><note>\u00a0n\u3000</note>')
        + po("h[2]", "2")
        + tu(None, ("en-US", "x"), extra="<note>n</note>")
    ),
    # Units left to the element road whose texts and attributes must be escaped again when
    # written out for it.
    "escapes on the element road": (
        tu("e", ("en-US", 'a &amp; b &lt;c&gt; ]]&gt; &#13;<!--c--><?pi d?><bpt i="1">&lt;b&gt;</bpt>x'
                 '<ept i="1">&lt;/b&gt;</ept><![CDATA[<raw>&]]>'), ("de-DE", "\u00fc &#9;"),
           extra='<prop type="x-\u00c9tat">v</prop><note>\u00a0n</note>', attrs=' creationid="&quot;q&quot; &lt;&amp;&gt;&#9;&#10;&#13;"')
        + tu("f", ("en-US", "s"), attrs=' usagecount="\u0663" changeid="\u00e9&amp;"')
    ),
    # Every prop type that fills a field of its own, and one that looks like a neighbour's but is not.
    "vocabulary": tu("v", ("en-US", "s"), ("de-DE", "d"), extra="".join(
        f'<prop type="{prop_type}">{prop_type}</prop>'
        for prop_type in ("x-project", "x-system", "x-domain", "x-context", "x-key", "note", "X-Note", "comment",
                          "x-comment", "x-previous-id", "x-previous-source", "x-previous-target-text", "x-next-id",
                          "x-next-source-text", "x-next-target", "x-previous-other")
    )),
    # A repeated id: equal sources put their targets together, another source replaces the unit.
    "repeated ids": (
        tu("r", ("en-US", "Yes"), ("de-DE", "Ja")) + tu("r", ("en-US", "Yes"), ("fr", "Oui {0}"))
        + tu("d", ("en-US", "A"), extra="<note>first</note>") + tu("d", ("en-US", "B %s"), ("de-DE", "b"))
    ),
}


def extractor_document(path, **kwargs):
    extractor = TmxExtractor(path, **kwargs)
    return document_of(extractor, dict(extractor._extract()))


def element_reading_document(path, **kwargs):
    """The document of the extractor's own reading: every record converted in Python, each
    complex unit read from its element with lxml."""
    extractor = TmxExtractor(path, **kwargs)
    reader = extractor._ensure_native_reader()
    extractor._sync_native_metadata(reader)
    items = list(hold_plural_groups(iter_native_records(reader), extractor._native_record, extractor))
    extractor._sync_native_metadata(reader)
    return document_of(extractor, dict(items)), [unit_id for unit_id, _ in items]


def document_of(extractor, data):
    return BaseStructure(
        source_locale=extractor.source_locale or "",
        target_locale=extractor.target_locale,
        data=data,
        target_locales=extractor.target_locales,
        export_origin=extractor.export_origin,
        export_timestamp=extractor.export_timestamp,
        source_language=extractor.source_language,
        target_language=extractor.target_language,
        target_languages=extractor.target_languages,
        extensions=dict(extractor.extensions),
    )


READINGS = [
    ((None, None), None, TmxParseMode.FULL),
    (("en-US", "de-DE"), "legal", TmxParseMode.FULL),
    ((None, None), None, TmxParseMode.TEXT),
    ((None, None), None, TmxParseMode.TEXT_WITH_STATUS),
]


@pytest.mark.parametrize("body", ROADS.values(), ids=ROADS.keys())
@pytest.mark.parametrize("languages, domain, mode", READINGS)
def test_whole_document_road_equals_the_extractor(tmp_path, body, languages, domain, mode):
    path = tmx(tmp_path, body)
    whole = materialize_interchange(path, "tmx", *languages, domain, mode.value)
    assert whole == extractor_document(path, source_language=languages[0], target_language=languages[1], domain=domain, mode=mode)


class _Stop(Exception):
    pass


# Several batches of simple and complex units, then (or not) a unit that does not parse.
_MANY = "".join(
    tu(f"u{i}", ("en", "x"), ("de", "y")) + (tu(f"n{i}", ("en", "s"), extra="<note>n</note>") if i % 3 == 0 else "")
    for i in range(5000)
)


@pytest.mark.parametrize(
    "tail, stop_after, error, counts",
    [
        ("<tu tuid='bad'><tuv></tu>", None, "Opening and ending tag mismatch", [1024] * 6),
        ("", 3, None, [1024] * 3),
    ],
    ids=["fault past the first batches", "progress that fails"],
)
def test_whole_document_stops_where_a_fault_arises(tmp_path, tail, stop_after, error, counts):
    # Batches are read ahead of the units being made: a fault in the file reaches the caller
    # after the batches before it were counted, and one raised between batches stops the read.
    seen = []

    def progress(count):
        seen.append(count)
        if len(seen) == stop_after:
            raise _Stop

    with pytest.raises(ValueError if error else _Stop, match=error):
        materialize_interchange(tmx(tmp_path, _MANY + tail), "tmx", None, None, None, "full", progress=progress)
    assert seen == counts
    document = materialize_interchange(tmx(tmp_path, _MANY, name="b.tmx"), "tmx", None, None, None, "full")
    assert len(document.data) == 5000 + 1667


# More digits than the interpreter turns into an integer: ASCII digits (read natively) and
# Arabic-Indic digits (read from the element).
_LONG_COUNTS = {"ascii": "7" * 5000, "arabic-indic": "\u0663" * 5000}


@pytest.mark.parametrize(
    "read",
    [
        lambda path: varnu.parse.tmx(path).data,
        lambda path: varnu.parse.tmx(path, progress=False).data,
        lambda path: dict(varnu.stream.tmx(path).items),
        lambda path: varnu.parse.tmx_parallel(path, progress=False).data,
    ],
    ids=["whole", "whole without bar", "stream", "parallel"],
)
def test_an_overlong_usage_count_gives_no_count_and_the_read_goes_on(tmp_path, read):
    body = "".join(
        tu(name, ("en-US", "s"), ("de-DE", "d"), attrs=f' usagecount="{count}"') for name, count in _LONG_COUNTS.items()
    ) + tu("after", ("en-US", "s"), attrs=' usagecount="3"')
    data = read(str(tmx(tmp_path, body)))
    assert list(data) == ["ascii", "arabic-indic", "after"]
    for name, count in _LONG_COUNTS.items():
        assert data[name].meta.usage_count is None
        assert data[name].meta.extensions == {"usage_count_raw": count}
        assert data[name].targets["de-DE"].text == "d"
    assert data["after"].meta.usage_count == 3


@pytest.mark.parametrize("options", ROAD_OPTIONS, ids=ROAD_OPTION_IDS)
@pytest.mark.parametrize("body", ROADS.values(), ids=ROADS.keys())
def test_every_road_gives_one_document_and_one_sequence_of_units(tmp_path, body, options):
    assert_roads_agree("tmx", tmx(tmp_path, body), **options)


@pytest.mark.parametrize("body", ROADS.values(), ids=ROADS.keys())
@pytest.mark.parametrize("languages, domain, mode", READINGS)
def test_units_built_natively_equal_the_element_reading(tmp_path, body, languages, domain, mode):
    path = tmx(tmp_path, body)
    options = dict(source_language=languages[0], target_language=languages[1], domain=domain, mode=mode)
    extractor = TmxExtractor(path, **options)
    items = list(extractor._extract())
    expected, order = element_reading_document(path, **options)
    assert (document_of(extractor, dict(items)), [unit_id for unit_id, _ in items]) == (expected, order)


@pytest.mark.parametrize("batch_units", [1, 2, 5])
def test_plural_groups_straddling_batches_leave_whole(tmp_path, monkeypatch, batch_units):
    # The last group's second form is left to the element reader, which takes the group over.
    body = straddling_groups() + ROADS["unicode rules"]
    path = tmx(tmp_path, body, header="<header/>")
    whole = raw(path)
    monkeypatch.setattr(tmx_extraction, "_UNIT_BATCH_SIZE", batch_units)
    seen = [(unit_id, unit.plural.variant if unit.plural else None) for unit_id, unit in TmxExtractor(path)._extract()]
    assert [variant for unit_id, variant in seen if unit_id.endswith("[0]")] == [f"ms{n}" for n in range(7)] + ["ps"]
    assert raw(path) == whole
    assert [unit_id for unit_id, _ in seen] == [unit_id for unit_id, _ in whole]


def test_unit_batches_end_with_none_and_refuse_misuse(tmp_path):
    path = tmx(tmp_path, tu("a", ("en", "x")))
    reader = Reader(path, "tmx", None, None, "full")
    with pytest.raises(RuntimeError, match="before its __init__ ran"):
        reader.read_units(TmxUnits.__new__(TmxUnits))
    extractor = TmxExtractor(path)
    extractor._initialize_from_file()
    units = TmxUnits(extractor)
    assert [unit_id for unit_id, _ in reader.read_units(units)] == ["a"]
    assert reader.read_units(units) is None and reader.read_units(units) is None
    reader.close()
    xliff = tmp_path / "a.xlf"
    xliff.write_text('<xliff version="1.2"><file source-language="en"><body/></file></xliff>', encoding="utf-8")
    with pytest.raises(ValueError, match="TMX file only"):
        Reader(str(xliff), "xliff", None, None, "full").read_units(units)


class _DroppedCycle:
    """A reference cycle the program let go of; notes in ``freed`` when the collector frees it."""

    def __init__(self, freed):
        self.freed = freed
        self.itself = self

    def __del__(self):
        self.freed.append("dropped")


@pytest.mark.parametrize("frozen", [False, True])
def test_whole_document_leaves_the_programs_objects_where_they_were(tmp_path, frozen):
    path = tmx(tmp_path, "".join(tu(f"u{i}", ("en", "x"), ("de", "y")) for i in range(3000)))
    enabled = gc.isenabled()
    # With the collector off only the load could move the program's objects.
    gc.disable()
    freed = []
    try:
        sentinel = [object()]
        if frozen:
            gc.freeze()
        frozen_count = gc.get_freeze_count()
        young = [object()]
        _DroppedCycle(freed)
        unit = materialize_interchange(path, "tmx", None, None, None, "full").data["u2999"]
        assert gc.get_freeze_count() == frozen_count
        assert any(found is sentinel for found in gc.get_objects()) is not frozen
        assert any(found is young for found in gc.get_objects(generation=0))
        assert not gc.isenabled()
        gc.collect(0)
        assert freed == ["dropped"]
        # The document's units cost the collector nothing instead.
        assert not gc.is_tracked(unit)
        assert unit.targets["de"].text == "y"
    finally:
        gc.unfreeze()
        (gc.enable if enabled else gc.disable)()


def test_simple_records_are_those_that_carry_everything(tmp_path):
    records = {}
    for name, body in ROADS.items():
        reader = Reader(tmx(tmp_path, body, name=name + ".tmx"), "tmx", None, None, "full")
        records[name] = [record[0] for record in reader.read_batch(100)]
    assert records["plain"] == [False] and records["cdata"] == [False] and records["comments and pis"] == [False]
    assert records["generated ids"] == [False, True, False]
    for name in ("notes", "props", "inline", "metadata"):
        assert records[name] == [True], name


def test_whole_document_road_builds_ordinary_units_natively(tmp_path, monkeypatch):
    def refuse(self, record):
        raise AssertionError("read by the extractor: %r" % (record[1],))

    monkeypatch.setattr(TmxExtractor, "_native_record", refuse)
    for name, body in ROADS.items():
        if name not in ("unicode rules", "escapes on the element road"):
            materialize_interchange(tmx(tmp_path, body, name=name + ".tmx"), "tmx", None, None, None, "full")


# --- the records against an independent parse of the file ---------------------------------------

BIG_SEGMENT = "".join(f'w{i} <ph x="{i}&amp;"/>' for i in range(6000))
EVENT_FILES = {
    "attribute escapes": (
        tu("a&amp;b&#38;c&lt;&#x41;&#233;", ("en-US", "x &amp; &#38;amp; y"), ("de-DE", "&#x1F600;"))
        + tu("b", ("en-US", 'p <ph v="1&amp;2&#60;3&#38;#38;"/> q'))
    ),
    "empty and open elements": tu("e", ("en-US", "a<ph/>b<ph></ph>c<bpt i='1'></bpt>"), ("de-DE", "")),
    "comments between variants": '<tu tuid="c"><!--a--><tuv xml:lang="en-US"><seg>s<!--b--></seg></tuv><?p q?></tu>',
    # Units longer than the parser's pieces, and many units across the pieces' edges.
    "one long unit": tu("big", ("en-US", BIG_SEGMENT), ("de-DE", "x" * 150_000)),
    "many units": "".join(tu(f"m{i}", ("en-US", f"s{i} <ph/>" * (i % 3)), ("de-DE", f"t{i}")) for i in range(4000)),
}


@pytest.mark.parametrize("body", EVENT_FILES.values(), ids=EVENT_FILES.keys())
def test_records_agree_with_an_independent_parse(tmp_path, body):
    from lxml import etree

    path = tmx(tmp_path, body)
    units = etree.parse(path, etree.XMLParser(resolve_entities=False)).getroot().iter("tu")
    reader = Reader(path, "tmx", "en-US", None, "text")
    records = []
    while batch := reader.read_batch(300):
        records.extend(batch)
    reader.close()
    expected = list(units)
    assert len(records) == len(expected)
    for record, unit in zip(records, expected):
        complex_, unit_id, source, _target, targets, _status, _extensions, markup = record
        assert unit_id == unit.get("tuid")
        if complex_:
            assert etree.tostring(etree.fromstring(markup), method="c14n", exclusive=True) == etree.tostring(
                unit, method="c14n", exclusive=True, with_tail=False
            )
        else:
            segs = {tuv.get("{http://www.w3.org/XML/1998/namespace}lang"): tuv.find("seg").text or "" for tuv in unit}
            assert (source, dict(targets)) == (segs.pop("en-US"), segs)


@pytest.mark.parametrize("note", ["", "<note>n</note>"], ids=["native units", "element road"])
def test_interleaved_plural_groups_give_each_first_form_its_plural_text(tmp_path, note):
    # The forms of two messages interleave: each first form takes the plural text of its own group.
    body = (po("a[0]", "0", "apple") + po("b[0]", "0", "bee") + po("a[1]", "1", plural="apples", extra=note)
            + po("b[1]", "1", plural="bees"))
    path = tmx(tmp_path, body, header="<header/>")
    assert_roads_agree("tmx", path)
    for units in (varnu.parse.tmx(path).data, dict(varnu.stream.tmx(path).items), dict(raw(path))):
        assert {key: unit.plural.variant for key, unit in units.items() if key.endswith("[0]")} == {
            "a[0]": "apples", "b[0]": "bees"}
