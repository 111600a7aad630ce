import asyncio
import glob
import inspect
import json
import os
import subprocess
import tempfile
import threading

import polib
import pytest

import varnu._native as native
from varnu.data.structure import (
    BaseStructure,
    Comment,
    Data,
    Plural,
    PluralCategory,
    StreamingStructure,
    TargetData,
    TranslationStatus,
)
from varnu.exporters.po import export_po, export_po_async
from varnu.importers import import_po
from varnu.parsers.po.stream import iter_po_entries

from po_tools import fields, gettext_checked

HEADER = {"xliff_restype": "x-gettext-domain-header"}


def document(units, **header):
    header.setdefault("source_locale", "en")
    header.setdefault("target_locale", None)
    return BaseStructure(data=dict(units), **header)


def streaming(units, **header):
    header.setdefault("source_locale", "en")
    header.setdefault("target_locale", None)
    return StreamingStructure(items=iter(units) if not isinstance(units, list) else iter(units), **header)


def one_file(tmp_path, units, **header):
    path = tmp_path / "out.po"
    export_po(document(units, **header), path)
    return gettext_checked(path)


def spool_directories():
    return set(glob.glob(os.path.join(tempfile.gettempdir(), "varnu-po-export-*")))


# Roads and file names


def test_per_locale_road_writes_one_file_per_locale_with_its_translations(tmp_path):
    units = [
        ("a", Data(source="Apple", targets={"de": TargetData(text="Apfel"), "fr": TargetData(text="Pomme")})),
    ]
    export_po(document(units, target_locales=("de", "fr")), tmp_path / "out")
    assert sorted(os.listdir(tmp_path / "out")) == ["de.po", "fr.po"]
    for locale, text in (("de", "Apfel"), ("fr", "Pomme")):
        catalogue = gettext_checked(tmp_path / "out" / (locale + ".po"))
        assert catalogue.metadata["Language"] == locale
        assert [entry.msgstr for entry in catalogue] == [text]


def test_each_locale_file_takes_its_own_targets_text_and_draft_mark(tmp_path):
    draft, done = TranslationStatus.DRAFT, TranslationStatus.TRANSLATED
    units = [
        ("a", Data(source="Apple", targets={"de": TargetData(text="Apfel", status=draft),
                                            "fr": TargetData(text="Pomme", status=done)})),
        ("b", Data(source="Pear", targets={"de": TargetData(text="Birne", status=done),
                                           "fr": TargetData(text="Poire", status=draft)})),
    ]
    for locale, expected in (("de", [("Apfel", True), ("Birne", False)]),
                             ("fr", [("Pomme", False), ("Poire", True)])):
        # The selected locale's target, on both roads: chosen by the document and split out.
        export_po(document(units, target_locale=locale), tmp_path / (locale + "-one.po"))
        export_po(document(units, target_locales=("de", "fr")), tmp_path / "out")
        for path in (tmp_path / (locale + "-one.po"), tmp_path / "out" / (locale + ".po")):
            catalogue = gettext_checked(path)
            assert [(e.msgstr, "fuzzy" in e.flags) for e in catalogue] == expected, path.name


def test_locales_found_only_in_unit_targets_get_their_own_files(tmp_path):
    # The header names de only; fr appears only in a unit's targets. Its translations used to
    # end the export with a KeyError after de.po was written.
    units = [
        ("a", Data(source="Apple", targets={"de": TargetData(text="Apfel"), "fr": TargetData(text="Pomme")})),
        ("b", Data(source="Pear", targets={"it": TargetData(text="Pera")})),
    ]
    for make in (document, streaming):
        out = tmp_path / make.__name__
        export_po(make(units, target_locales=("de",)), out)
        assert sorted(os.listdir(out)) == ["de.po", "fr.po", "it.po"]
        italian = gettext_checked(out / "it.po")
        assert [(entry.msgid, entry.msgstr) for entry in italian] == [("Apple", ""), ("Pear", "Pera")]
        assert gettext_checked(out / "fr.po").metadata["Language"] == "fr"


@pytest.mark.parametrize(
    "header_locales, unit_locales, message",
    [
        (("de",), ("x/y",), "Unsafe target locale for PO output filename: 'x/y'"),
        (("de",), ("DE",), "Target locales produce colliding PO output filenames"),
        (("de",), tuple("l%d" % n for n in range(256)), "PO export supports at most 256 target locales"),
        (tuple("l%d" % n for n in range(257)), (), "PO export supports at most 256 target locales"),
        (("de", "de/CH"), (), "Unsafe target locale for PO output filename: 'de/CH'"),
        (("de", "DE"), (), "Target locales produce colliding PO output filenames"),
    ],
)
def test_every_output_name_is_checked_before_the_first_file_is_written(
    tmp_path, header_locales, unit_locales, message
):
    targets = {locale: TargetData(text="t") for locale in unit_locales}
    units = [("a", Data(source="s", targets={"de": TargetData(text="x")})), ("b", Data(source="b", targets=targets))]
    out = tmp_path / "out"
    with pytest.raises(ValueError) as raised:
        export_po(document(units, target_locales=header_locales), out)
    assert str(raised.value) == message
    assert not out.exists() or os.listdir(out) == []


def test_roads_by_path_and_locales(tmp_path):
    units = [("a", Data(source="Apple", target="Apfel", targets={"de": TargetData(text="Apfel")}))]
    with pytest.raises(ValueError, match="^PO export needs a selected target locale for a single .po path$"):
        export_po(document(units, target_locales=("de", "fr")), tmp_path / "x" / "out.po")
    assert not (tmp_path / "x").exists()
    export_po(document(units, target_locales=("de", "de")), tmp_path / "dup")
    assert os.listdir(tmp_path / "dup") == ["de.po"]
    selected = tmp_path / "sel.po"
    export_po(document(units, target_locale="fr", target_locales=("de", "fr")), selected)
    assert gettext_checked(selected).metadata["Language"] == "fr"
    catalogue = one_file(tmp_path, units)
    assert "Language" not in catalogue.metadata and "Plural-Forms" not in catalogue.metadata
    assert [entry.msgstr for entry in catalogue] == ["Apfel"]


def test_a_document_without_units_gives_the_header_alone(tmp_path):
    path = tmp_path / "empty.pot"
    export_po(document([]), path)
    assert path.read_bytes() == (
        b'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
        b'"Content-Transfer-Encoding: 8bit\\n"\n'
    )
    gettext_checked(path)


# Header


def test_header_from_stored_metadata_and_header_units(tmp_path):
    stored = '{"Language": "fr", "Plural-Forms": "nplurals=3; plural=(n==1 ? 0 : n==2 ? 1 : 2);", "Content-Type": "text/plain; charset=ISO-8859-1", "X-Num": 5}'
    header_unit = Data(
        source="ignored",
        target="Project-Id-Version: demo\nX-Note: a: b\n",
        status=TranslationStatus.DRAFT,
        comments=[
            Comment(context="first", extensions={"po_comment_kind": "translator"}),
            Comment(context="auto"),
            Comment(context="second", extensions={"po_comment_kind": "translator"}),
        ],
        extensions=dict(HEADER, flags="no-wrap"),
    )
    units = [("a", Data(source="A", target="B")), ("hdr", header_unit)]
    catalogue = one_file(
        tmp_path,
        units,
        target_locale="fr_CA",
        export_origin="tool",
        extensions={"po_metadata_json": stored},
    )
    assert list(catalogue.metadata.items()) == [
        ("Language", "fr_CA"),
        ("Plural-Forms", "nplurals=3; plural=(n==1 ? 0 : n==2 ? 1 : 2);"),
        ("Content-Type", "text/plain; charset=UTF-8"),
        ("Content-Transfer-Encoding", "8bit"),
        ("Project-Id-Version", "demo"),
        ("X-Note", "a: b"),
    ]
    header = polib.pofile(str(tmp_path / "out.po")).metadata_is_fuzzy
    assert header
    text = (tmp_path / "out.po").read_text()
    assert text.startswith("# first\n# second\n#. auto\n#, fuzzy, no-wrap\nmsgid \"\"\n")
    assert [entry.msgid for entry in catalogue] == ["A"]


@pytest.mark.parametrize("stored", ["[1, 2]", "not json", "{}"])
def test_unusable_stored_metadata_is_ignored(tmp_path, stored):
    catalogue = one_file(tmp_path, [], export_origin="tool", extensions={"po_metadata_json": stored})
    assert list(catalogue.metadata) == ["Content-Type", "Content-Transfer-Encoding", "X-Generator"]


def test_header_limits(tmp_path):
    full = "{%s}" % ", ".join('"F%d": "v"' % n for n in range(4096))
    with pytest.raises(ValueError, match="^PO metadata exceeds the 4096-field limit$"):
        export_po(document([], extensions={"po_metadata_json": full}), tmp_path / "a.po")
    flags = "\n".join("f%d" % n for n in range(65537))
    with pytest.raises(ValueError, match="^PO header exceeds the 65536-flag limit$"):
        export_po(document([], extensions={"po_header_flags": flags}), tmp_path / "b.po")
    assert not (tmp_path / "a.po").exists() and not (tmp_path / "b.po").exists()


# Entries


def test_entry_fields_reach_the_file(tmp_path):
    units = [
        ("menu\x04Open", Data(source="ignored", target="Öffnen")),
        (
            "greeting",
            Data(
                source="Hello",
                target="Hallo",
                status=TranslationStatus.DRAFT,
                comments=[
                    Comment(context="t1", extensions={"po_comment_kind": "translator"}),
                    Comment(context="e1"),
                    Comment(context="e2", extensions={"po_comment_kind": "extracted"}),
                    Comment(context="t2", extensions={"po_comment_kind": "translator"}),
                ],
                extensions={
                    "flags": "no-wrap, fuzzy,,range: 0..9",
                    "references": "src/a.c:10, src/b.c, :7, lib/x.c:",
                    "po_previous": 'msgid "Hel"\n"lo"\nmsgctxt "x"',
                },
            ),
        ),
        ("Same", Data(source="Same", target="Gleich")),
        ("k", Data(source="Tab\there \"quoted\" \\ back", target="x\ty", extensions={"po_msgctxt": ""})),
        ("gone", Data(source="Old", target="Alt", extensions={"obsolete": " YES "})),
        ("kept", Data(source="Kept", target="K", extensions={"po_obsolete": "False", "obsolete": "yes"})),
        ("long", Data(source="word " * 40, target="Wort " * 40)),
    ]
    catalogue = one_file(tmp_path, units, target_locale="de")
    active = [fields(entry) for entry in catalogue if not entry.obsolete]
    assert active == [
        ("menu", "Open", "", "Öffnen", {}, [], [], "varnu-unit-id-v1:6d656e75044f70656e", "", None, False),
        (
            None,
            "Hello",
            "",
            "Hallo",
            {},
            ["fuzzy", "no-wrap", "range: 0..9"],
            [("src/a.c", "10"), ("src/b.c", ""), ("", "7"), ("lib/x.c", "")],
            "e1\ne2\nvarnu-unit-id-v1:6772656574696e67",
            "t1\nt2",
            "Hello",
            False,
        ),
        (None, "Same", "", "Gleich", {}, [], [], "", "", None, False),
        ("", 'Tab\there "quoted" \\ back', "", "x\ty", {}, [], [], "varnu-unit-id-v1:6b", "", None, False),
        (None, "Kept", "", "K", {}, [], [], "varnu-unit-id-v1:6b657074", "", None, False),
        (None, "word " * 40, "", "Wort " * 40, {}, [], [], "varnu-unit-id-v1:6c6f6e67", "", None, False),
    ]
    assert catalogue.find("Hello").previous_msgctxt == "x"
    (obsolete,) = catalogue.obsolete_entries()
    assert (obsolete.msgid, obsolete.msgstr) == ("Old", "Alt")
    text = (tmp_path / "out.po").read_text()
    assert '#~ msgid "Old"\n#~ msgstr "Alt"\n' in text
    assert max(len(line) for line in text.splitlines()) <= 79


@pytest.mark.parametrize("make", [document, streaming])
def test_units_that_would_share_a_gettext_key_get_contexts_of_their_own(tmp_path, make):
    # Same source and no context (as CSV, XLIFF and JSON sources give them), an empty source
    # (the header's key), a plural beside a singular, obsolete twins, and a unit whose id is
    # already the context of another entry with the same msgid.
    units = [
        ("a", Data(source="OK", target="Gut")),
        ("b", Data(source="OK", target="Schön")),
        ("e", Data(source="", target="leer")),
        ("p[0]", plural("OK", "OKs", "Ein OK")),
        ("p[1]", plural("OKs", "OKs", "Viele OK")),
        ("c", Data(source="OK", target="Prima", extensions={"po_msgctxt": "d"})),
        ("d", Data(source="OK", target="Klar")),
        ("o1", Data(source="Old", target="Alt", extensions={"obsolete": "yes"})),
        ("o2", Data(source="Old", target="Älter", extensions={"obsolete": "yes"})),
        ("Old", Data(source="Old", target="Alt3")),
    ]
    path = tmp_path / "out.po"
    export_po(make(units, target_locale="de"), path)
    catalogue = gettext_checked(path)
    written = [(e.msgctxt, e.msgid, e.msgstr or dict(e.msgstr_plural), bool(e.obsolete)) for e in catalogue]
    assert written == [
        (None, "OK", "Gut", False),
        ("b", "OK", "Schön", False),
        ("e", "", "leer", False),
        ("p", "OK", {0: "Ein OK", 1: "Viele OK"}, False),
        ("d", "OK", "Prima", False),
        ("d (2)", "OK", "Klar", False),
        (None, "Old", "Alt", True),
        ("o2", "Old", "Älter", True),
        ("Old", "Old", "Alt3", False),
    ]
    # Every unit's translation is there, and reading the file back finds each one.
    again = import_po(str(path), "en", "de", progress=False)
    assert sorted(u.target for u in again.data.values() if u.target and not u.plural) == sorted(
        ["Gut", "Schön", "leer", "Prima", "Klar", "Alt3"])


OBSOLETE_SOURCE = (
    'msgid ""\nmsgstr ""\n"Language: de\\n"\n"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n'
    '"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
    '#, fuzzy\n#| msgctxt "old menu"\n#| msgid "Open"\nmsgctxt "menu"\nmsgid "Open…"\nmsgstr "Öffnen…"\n\n'
    '#. note\n#, fuzzy, c-format\n#| msgid ""\n#| "a previous message with \\"quotes\\" that is long enough to wrap at the "\n'
    '#| "width\\n"\n#| "second line"\nmsgid "a message"\nmsgstr "eine Nachricht"\n\n'
    '#, fuzzy\n#| msgid "%d file"\n#| msgid_plural "%d files"\nmsgid "%d item"\nmsgid_plural "%d items"\n'
    'msgstr[0] "%d Element"\nmsgstr[1] "%d Elemente"\n'
)


def test_obsolete_entries_keep_their_previous_fields_as_gettext_writes_them(tmp_path):
    source = tmp_path / "in.po"
    source.write_text(OBSOLETE_SOURCE, encoding="utf-8")
    gettext = tmp_path / "gettext.po"
    subprocess.run(["msgattrib", "--set-obsolete", "-o", str(gettext), str(source)], check=True)
    imported = import_po(str(source), "en", "de", progress=False)
    for unit in imported.data.values():
        unit.extensions["po_obsolete"] = "yes"
    out = tmp_path / "out.po"
    export_po(imported, out)
    catalogue = gettext_checked(out)
    written = out.read_text(encoding="utf-8")
    # Entry for entry, the bytes gettext itself gives these entries once they are obsolete.
    assert written.split("\n\n")[1:] == gettext.read_text(encoding="utf-8").split("\n\n")[1:]
    assert "\n#~| msgid_plural \"%d files\"\n" in written
    assert [(e.msgctxt, e.msgid, e.obsolete) for e in catalogue.obsolete_entries()] == [
        ("menu", "Open…", 1), (None, "a message", 1), (None, "%d item", 1)]
    read = [(r.obsolete, r.msgid, r.previous) for r in iter_po_entries(out)][1:]
    assert read == [(r.obsolete, r.msgid, r.previous) for r in iter_po_entries(gettext)][1:]
    assert [previous for _, _, previous in read] == [
        ['msgctxt "old menu"', 'msgid "Open"'],
        ['msgid ""', '"a previous message with \\"quotes\\" that is long enough to wrap at the "',
         '"width\\n"', '"second line"'],
        ['msgid "%d file"', 'msgid_plural "%d files"'],
    ]


@pytest.mark.parametrize(
    "unit, message",
    [
        (Data(source="s", comments=[Comment(context="c")] * 65537), "PO entry exceeds the 65536-comment limit"),
        (Data(source="s", extensions={"flags": ",".join(["f"] * 65537)}), "PO entry exceeds the 65536-flag limit"),
        (Data(source="s", extensions={"references": ",".join(["r"] * 65537)}), "PO entry exceeds the 65536-reference limit"),
        (Data(source="s", extensions={"po_previous": "\n" * 65536}), "PO entry exceeds the 65536-previous-line limit"),
        (Data(source="s", extensions={"po_previous": "msgid x"}), "Invalid previous PO string literal: 'x'"),
        (Data(source="s", extensions={"po_previous": 'msgid "\\x4g"'}), "Invalid previous PO hexadecimal escape: \\x4g"),
        (Data(source="s", extensions={"po_previous": 'msgid "a\\"'}), "Previous PO string ends with an escape prefix"),
        (Data(source="s", target="x" * 16777216), "PO entry exceeds the 16777216-byte rendering limit"),
        (Data(source="s", extensions={"varnu_unit_id": "é" * 4194300}), "PO unit ID exceeds the 8388599-byte marker limit"),
        (Data(source="s", plural=Plural(variant="p" * 16777217)), "PO plural source exceeds the 16777216-byte rendering limit"),
        (Data(source="s", plural=Plural(variant="p", extensions={"gettext_index": "two"})), "Invalid gettext plural index: 'two'"),
        (Data(source="s", plural=Plural(variant="p", extensions={"gettext_index": "-1"})), "Gettext plural index must be between 0 and 4294967295, got -1"),
    ],
)
def test_entry_limits_fail_the_export_and_leave_nothing(tmp_path, unit, message):
    path = tmp_path / "out.po"
    path.write_text("before")
    before = spool_directories()
    with pytest.raises(ValueError) as raised:
        export_po(document([("u", unit)]), path)
    assert str(raised.value) == message
    assert path.read_text() == "before"
    assert spool_directories() == before


@pytest.mark.parametrize("char", ["\ud800", "\udfff"])
@pytest.mark.parametrize("unit_id, make", [
    ("u9", lambda c: Data(source="s" + c)),
    ("u9", lambda c: Data(source="s", target="t" + c)),
    ("u9", lambda c: Data(source="s", comments=[Comment("note " + c)])),
    ("u9", lambda c: Data(source="s", extensions={"po_msgctxt": "menu" + c})),
    ("u9", lambda c: Data(source="s", target="t", plural=Plural(variant="p" + c))),
    ("u9" + "\ud800", lambda c: Data(source="s")),
], ids=["source", "target", "comment", "context", "plural source", "unit id"])
def test_a_lone_surrogate_is_refused_naming_the_unit_and_leaves_the_output(tmp_path, char, unit_id, make):
    path = tmp_path / "out.po"
    path.write_text("before")
    before = spool_directories()
    held = "U+D800" if unit_id != "u9" else "U+%04X" % ord(char)
    with pytest.raises(ValueError) as raised:
        export_po(document([("u0", Data(source="fine")), (unit_id, make(char))]), path)
    assert str(raised.value) == "PO unit %r holds %s, a character PO cannot carry" % (unit_id, held)
    assert path.read_text() == "before"
    assert spool_directories() == before


@pytest.mark.parametrize("field, header", [
    ("Project-Id-Version", dict(extensions={"po_metadata_json": json.dumps({"Project-Id-Version": "1.0\ud800"})})),
    ("X-\ud800", dict(extensions={"po_metadata_json": json.dumps({"X-\ud800": "1.0"})})),
    ("X-Generator", dict(export_origin="tool \ud800")),
    ("translator comments", dict(extensions={"po_header_translator_comments": "note \ud800"})),
    ("extracted comments", dict(extensions={"po_header_extracted_comments": "note \ud800"})),
    ("flags", dict(extensions={"po_header_flags": "fuzzy\ud800"})),
    ("previous", dict(extensions={"po_header_previous": "msgid \"\ud800\""})),
], ids=["value", "name", "generator", "translator comments", "extracted comments", "flags", "previous"])
def test_a_lone_surrogate_in_the_header_is_refused_naming_the_field(tmp_path, field, header):
    path = tmp_path / "out.po"
    path.write_text("before")
    with pytest.raises(ValueError) as raised:
        export_po(document([("u0", Data(source="fine", target="gut"))], **header), path)
    assert str(raised.value) == "PO header field %r holds U+D800, a character PO cannot carry" % field
    assert path.read_text() == "before"


def test_plural_suffix_limit_applies_to_every_plural_id(tmp_path):
    unit = Data(source="s", plural=Plural(variant="p"), extensions={"po_entry_index": "3"})
    with pytest.raises(ValueError, match="^Gettext plural index must not exceed 4294967295, got 4294967296$"):
        export_po(document([("n[4294967296]", unit)]), tmp_path / "out.po")


@pytest.mark.parametrize(
    "extensions",
    [{"po_msgid": None}, {"varnu_unit_id": None}, {"flags": 3}, {"po_previous": None}, {"po_entry_index": 1}],
)
def test_extension_values_of_the_wrong_type(tmp_path, extensions):
    plural = Plural(variant="p") if "po_entry_index" in extensions else None
    with pytest.raises(TypeError):
        export_po(document([("u", Data(source="s", plural=plural, extensions=extensions))]), tmp_path / "o.po")


# Plural entries


def plural(source, variant, target, category=None, **extensions):
    category = None if category is None else PluralCategory(category)
    return Data(source=source, target=target, plural=Plural(variant=variant, category=category), extensions=extensions)


def test_plural_forms_gather_at_their_first_form(tmp_path):
    units = [
        ("n[0]", plural("file", "", "Datei", "one", flags="c-format")),
        ("mid", Data(source="middle", target="Mitte")),
        ("n[1]", plural("files", "%d files", "%d Dateien", "other", flags="no-wrap")),
        ("x", plural("thing", "things", "Ding", gettext_index="0", po_entry_index="7")),
        ("y", plural("things", "things", "Dinge", gettext_index="1", po_entry_index="7")),
    ]
    catalogue = one_file(tmp_path, units, target_locale="de")
    assert [(e.msgid, e.msgid_plural, dict(e.msgstr_plural), e.flags) for e in catalogue] == [
        ("file", "%d files", {0: "Datei", 1: "%d Dateien"}, ["c-format"]),
        ("middle", "", {}, []),
        ("thing", "things", {0: "Ding", 1: "Dinge"}, []),
    ]
    assert catalogue.metadata["Plural-Forms"].startswith("nplurals=2;")


@pytest.mark.parametrize(
    "plural_forms, forms, expected",
    [
        # The locale's categories place the forms; a missing one is left empty.
        (None, [("n[5]", "one", None, "eins")], {0: "eins", 1: ""}),
        # An explicit index wins over category and suffix; one at nplurals or above is dropped.
        (None, [("n[0]", "one", "1", "A"), ("n[1]", "other", "7", "B")], {0: "A", 1: "A"}),
        # Stored Plural-Forms keep the source's indexes: categories are ignored.
        ("nplurals=3; plural=n%3;", [("n[0]", "one", None, "A"), ("n[2]", "other", None, "C")], {0: "A", 1: "", 2: "C"}),
        ("nplurals=2; plural=n!=1;", [("n[0]", None, None, "A"), ("n[1]", None, None, "B"), ("n[1]", None, None, "B2")], {0: "A", 1: "B2"}),
    ],
)
def test_plural_indexes(tmp_path, plural_forms, forms, expected):
    units = []
    for position, (unit_id, category, index, text) in enumerate(forms):
        extensions = {} if index is None else {"gettext_index": index}
        units.append((unit_id, plural("s%d" % position, "p", text, category, **extensions)))
    # Forms with the same id stand in a streaming document, which allows repeats.
    extensions = {} if plural_forms is None else {"po_metadata_json": '{"Plural-Forms": "%s"}' % plural_forms}
    path = tmp_path / "out.po"
    export_po(streaming(units, target_locale="de", extensions=extensions), path)
    (entry,) = gettext_checked(path)
    assert dict(entry.msgstr_plural) == expected


def test_too_many_plural_indexes(tmp_path):
    units = [("n[%d]" % i, plural("s", "p", "t")) for i in range(257)]
    metadata = '{"Plural-Forms": "nplurals=300; plural=n%300;"}'
    with pytest.raises(ValueError, match="^PO plural entry exceeds the 256-form in-memory rendering limit$"):
        export_po(streaming(units, extensions={"po_metadata_json": metadata}), tmp_path / "o.po")
    units = units[:256]
    metadata = '{"Plural-Forms": "nplurals=256; plural=n%256;"}'
    export_po(streaming(units, extensions={"po_metadata_json": metadata}), tmp_path / "o.po")
    gettext_checked(tmp_path / "o.po")
    # polib reads only one digit of an index: the lines are counted instead.
    assert (tmp_path / "o.po").read_text().count("\nmsgstr[") == 256


# The engine's rules, against the host's own semantics


@pytest.mark.parametrize(
    "text",
    [" 2 ", "+0", "-0", "1_000", "\u0663", "\u00a02\u2003", "\x1c7\x1f", "\x857\u2028", "\x0b7\t", "1__0", "_1", "1_", "", "two", "0x1", "٣_٣", "- 1", "00012"],
)
def test_gettext_index_reads_as_int_does(text):
    try:
        expected = int(text)
    except ValueError:
        expected = None
    if expected is None:
        with pytest.raises(ValueError, match="^Invalid gettext plural index: "):
            native.po_gettext_index(text)
        return
    if 0 <= expected <= 4294967295:
        assert native.po_gettext_index(text) == expected
    else:
        with pytest.raises(ValueError, match="got %d$" % expected):
            native.po_gettext_index(text)


@pytest.mark.parametrize("text", ["  a b \t", "\u00a0x\u2028", "\x1c\x1dy\x1e\x1f", "\u200bz\u200b", "\x85q\u3000", ""])
def test_strip_matches_the_host(text):
    assert native.po_strip(text) == text.strip()


@pytest.mark.parametrize("text", [" Yes ", "y", "TRUE", "On", "1", "yeſ", "tru e", "", "no"])
def test_extension_truth_matches_casefold(text):
    assert native.po_extension_true(text) == (text.strip().casefold() in {"1", "on", "true", "yes"})


@pytest.mark.parametrize(
    "literal, expected",
    [
        ('"a\\tb\\101\\x41\\u00e9"', "a\tbAAé"),
        ('"\\q\\?\\\'"', "q?'"),
        ('"\\x414"', "A4"),
        ('"\\7777"', "\u01ff7"),
        ('"\\U0001F600"', "\U0001f600"),
        ('"in"side"', 'in"side'),
    ],
)
def test_previous_literal_decoding(literal, expected):
    assert native.po_decode_previous_literal(literal) == expected


@pytest.mark.parametrize(
    "value, expected",
    [("nplurals=3; plural=n", 3), ("plural=n; nplurals = 2", 2), ("NPLURALS=2", None), ("nplurals=2x", None), ("", None)],
)
def test_nplurals(value, expected):
    assert native.po_gettext_nplurals(value) == expected


# Cancellation, twin, round trip


def test_async_twin_is_a_coroutine_function_and_writes(tmp_path):
    assert inspect.iscoroutinefunction(export_po_async)
    with pytest.raises(TypeError):
        export_po_async(object(), tmp_path / "x.po")
    asyncio.run(export_po_async(document([("a", Data(source="A", target="B"))]), tmp_path / "x.po"))
    assert [entry.msgstr for entry in gettext_checked(tmp_path / "x.po")] == ["B"]


def test_cancelling_the_twin_leaves_no_output_and_no_spool(tmp_path):
    started = threading.Event()
    release = threading.Event()

    def units():
        yield "a", Data(source="A", target="B")
        started.set()
        release.wait(10)
        yield "b", Data(source="C", target="D")

    before = spool_directories()
    path = tmp_path / "x.po"

    async def run():
        task = asyncio.ensure_future(export_po_async(streaming(units()), path))
        while not started.is_set():
            await asyncio.sleep(0.01)
        task.cancel()
        await asyncio.sleep(0.05)
        release.set()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())
    assert not path.exists()
    assert os.listdir(tmp_path) == []
    assert spool_directories() == before


def test_a_catalogue_read_by_varnu_comes_back_whole(tmp_path):
    source = tmp_path / "in.po"
    source.write_text(
        'msgid ""\nmsgstr ""\n"Language: de\\n"\n"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
        '#. note\n#: a.c:3\n#, c-format\nmsgctxt "menu"\nmsgid "Open %s"\nmsgstr "%s öffnen"\n\n'
        'msgid "One"\nmsgid_plural "%d things"\nmsgstr[0] "Ein Ding"\nmsgstr[1] "%d Dinge"\n\n'
        '#, fuzzy\nmsgid "Draft"\nmsgstr "Entwurf"\n'
    )
    first = import_po(str(source), "en", "de", progress=False)
    out = tmp_path / "out.po"
    export_po(first, out)
    assert [fields(e) for e in gettext_checked(out)] == [fields(e) for e in polib.pofile(str(source))]
    again = import_po(str(out), "en", "de", progress=False)
    assert again.data == first.data
