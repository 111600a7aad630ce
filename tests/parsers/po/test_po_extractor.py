"""The PO extractor: modes, unit ids, texts, statuses, plural forms, the header and its fields."""

import asyncio
import glob
import itertools
import os
import tempfile

import pytest

from varnu._interchange_native import PoReader, materialize_po
from varnu.data.structure import Comment, PluralCategory, TranslationStatus
from varnu.messages.gettext_plural import GettextPluralError
from varnu.parsers.po import PoExtractor
from varnu.parsers.po.extraction import PoImportMode, normalize_po_import_mode
from varnu.types.content import TagSyntax

NEW, DRAFT, TRANSLATED = TranslationStatus.NEW, TranslationStatus.DRAFT, TranslationStatus.TRANSLATED

HEADER = 'msgid ""\nmsgstr ""\n"Language: {language}\\n"\n"Plural-Forms: {forms}\\n"\n\n'
PLURAL = 'msgid "file"\nmsgid_plural "files"\nmsgstr[0] "Datei"\nmsgstr[1] "Dateien"\n'


def write(tmp_path, content, name="in.po"):
    path = tmp_path / name
    path.write_text(content, encoding="utf-8")
    return str(path)


def units(path, *args, **kwargs):
    return list(PoExtractor(path, *args, **kwargs)._extract())


@pytest.mark.parametrize(
    ("name", "mode"),
    [
        ("a.POT", PoImportMode.SOURCE),
        ("a.po", PoImportMode.GETTEXT),
        ("a.pot.bak", PoImportMode.GETTEXT),
    ],
)
def test_auto_mode_follows_the_file_name(name, mode):
    assert PoExtractor(name).mode is mode


@pytest.mark.parametrize(
    ("given", "mode"),
    [
        ("msgid_as_source", PoImportMode.GETTEXT),
        (PoImportMode.MSGID_AS_SOURCE, PoImportMode.GETTEXT),
        ("msgid_as_id", PoImportMode.TARGET_AS_SOURCE),
        ("auto", PoImportMode.AUTO),
        ("source", PoImportMode.SOURCE),
    ],
)
def test_normalize_po_import_mode(given, mode):
    assert normalize_po_import_mode(given) is mode


def test_normalize_po_import_mode_refuses_other_values():
    with pytest.raises(ValueError):
        normalize_po_import_mode("Gettext")
    with pytest.raises(TypeError):
        normalize_po_import_mode(1)


@pytest.mark.parametrize(
    "args",
    [(1,), ("a.po", None), ("a.po", "", 3), ("a.po", "", None, "gettext")],
)
def test_constructor_types(args):
    with pytest.raises(TypeError):
        PoExtractor(*args)


def test_fields_are_checked_and_cannot_be_deleted():
    extractor = PoExtractor("a.po")
    extractor.target_locale = "de"
    with pytest.raises(TypeError):
        extractor.source_locale = None
    with pytest.raises(TypeError):
        extractor._plural_rule = "nplurals=2"
    with pytest.raises(AttributeError):
        del extractor.extensions


def test_construction_opens_nothing_and_extract_is_lazy(tmp_path):
    extractor = PoExtractor(str(tmp_path / "missing.po"))
    items = extractor.extract()
    with pytest.raises(FileNotFoundError):
        next(items)


def test_empty_file_and_header_only_file(tmp_path):
    extractor = PoExtractor(write(tmp_path, ""))
    assert units(extractor.filepath) == []
    assert list(extractor._extract()) == []
    assert (extractor.source_language, extractor.target_language) == (None, None)
    assert extractor.extensions == {"input_format": "po"}

    extractor = PoExtractor(write(tmp_path, 'msgid ""\nmsgstr "Language: de_AT\\n"\n'), "en_US")
    assert list(extractor._extract()) == []
    assert (extractor.target_locale, extractor.target_language, extractor.source_language) == (
        "de_AT",
        "de",
        "en",
    )


@pytest.mark.parametrize(
    ("mode", "target_locale", "expected"),
    [
        (PoImportMode.GETTEXT, None, ("de_AT", "de")),
        (PoImportMode.GETTEXT, "fr", ("fr", "fr")),
        (PoImportMode.SOURCE, None, (None, None)),
        (PoImportMode.TARGET_AS_SOURCE, None, (None, None)),
    ],
)
def test_header_language(tmp_path, mode, target_locale, expected):
    path = write(tmp_path, 'msgid ""\nmsgstr "Language: de_AT\\n"\n\nmsgid "a"\n')
    extractor = PoExtractor(path, "", target_locale, mode)
    list(extractor._extract())
    assert (extractor.target_locale, extractor.target_language) == expected


def test_header_fields_and_extension_keys(tmp_path):
    path = write(
        tmp_path,
        '# Translators\n# of this file\n#. made by a tool\n#, fuzzy, no-wrap\n#| msgid "old"\n'
        'msgid ""\nmsgstr ""\n"Project-Id-Version: x\\n"\n"X-Generator: Poedit 3.0\\n"\n'
        '"Language: pt_BR\\n"\n"Z: \\"q\\" \\001 \u00e9\\n"\n\nmsgid "a"\n',
    )
    extractor = PoExtractor(path, "en")
    items = extractor.extract()
    assert extractor.export_origin == ""
    next(items)
    assert extractor.export_origin == "Poedit 3.0"
    assert extractor.target_language == "pt" and extractor.source_language == "en"
    assert extractor.extensions == {
        "input_format": "po",
        "po_metadata_json": '{"Language":"pt_BR","Project-Id-Version":"x","X-Generator":"Poedit 3.0",'
        '"Z":"\\"q\\" \\u0001 \u00e9"}',
        "po_header_translator_comments": "Translators\nof this file",
        "po_header_extracted_comments": "made by a tool",
        "po_header_flags": "fuzzy\nno-wrap",
        "po_header_previous": 'msgid "old"',
    }


def test_first_entry_that_is_no_header_is_a_unit(tmp_path):
    path = write(tmp_path, 'msgid "a"\nmsgstr "b"\n\nmsgid ""\nmsgstr "Language: de\\n"\n')
    extractor = PoExtractor(path, "", "fr")
    assert [unit_id for unit_id, _ in extractor._extract()] == ["a", ""]
    assert "po_metadata_json" not in extractor.extensions
    assert extractor.export_origin == "" and extractor._plural_rule is None
    assert (extractor.target_locale, extractor.target_language) == ("fr", "fr")


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        ('msgid "a"\n\n#~ msgid "b"\n\nmsgid "c"\n', [("a", "0"), ("c", "1")]),
        ('msgid "Open"\n\nmsgid "Open"\n\nmsgid "Open"\n', [("Open", "0"), ("Open#2", "1"), ("Open#3", "2")]),
        ('msgctxt "menu"\nmsgid "Open"\n\nmsgid "Open"\n', [("po-0", "0"), ("Open", "1")]),
        ('msgctxt ""\nmsgid "Open"\n', [("Open", "0")]),
        # U+0007, U+FFFE and U+FFFF are no XML characters.
        ('msgid "a\\ab"\n\nmsgid "\\357\\277\\276"\n\nmsgid "\\xef\\xbf\\xbf"\n', [
            ("po-0", "0"), ("po-1", "1"), ("po-2", "2")]),
        ('msgid "a#2"\n\nmsgid "a"\n\nmsgid "a"\n\nmsgid "a#2"\n', [
            ("a#2", "0"), ("a", "1"), ("a#3", "2"), ("a#2#2", "3")]),
        ('msgid "po-1"\n\nmsgctxt "x"\nmsgid "b"\n', [("po-1", "0"), ("po-1#2", "1")]),
    ],
)
def test_unit_ids(tmp_path, content, expected):
    got = [(unit_id, data.extensions["po_entry_index"]) for unit_id, data in units(write(tmp_path, content))]
    assert got == expected


def test_singular_unit(tmp_path):
    path = write(
        tmp_path,
        '# tc\n#. ec\n#: src/a.c:12 README\n#, fuzzy, c-format, fuzzy, Fuzzy\n#| msgid "old"\n'
        'msgctxt "menu"\nmsgid "Open"\nmsgstr "Öffnen"\n',
    )
    ((unit_id, data),) = units(path)
    assert unit_id == "po-0"
    assert (data.source, data.target, data.status) == ("Open", "Öffnen", DRAFT)
    assert data.targets == {} and data.plural is None and data.tags is None
    assert data.comments == [
        Comment("tc", extensions={"po_comment_kind": "translator"}),
        Comment("ec", context_key="menu", extensions={"po_comment_kind": "extracted"}),
    ]
    assert data.extensions == {
        "po_entry_index": "0",
        "po_msgid": "Open",
        "po_msgctxt": "menu",
        "references": "src/a.c:12, README:",
        "flags": "c-format, Fuzzy",
        "po_previous": 'msgid "old"',
    }


@pytest.mark.parametrize(
    ("mode", "msgstr", "flags", "expected"),
    [
        (PoImportMode.GETTEXT, "Bonjour", "", ("Hello", "Bonjour", TRANSLATED)),
        (PoImportMode.GETTEXT, "", "", ("Hello", None, NEW)),
        (PoImportMode.GETTEXT, "Bonjour", "#, fuzzy\n", ("Hello", "Bonjour", DRAFT)),
        (PoImportMode.SOURCE, "Bonjour", "#, fuzzy\n", ("Hello", None, NEW)),
        (PoImportMode.TARGET_AS_SOURCE, "Bonjour", "", ("Bonjour", None, TRANSLATED)),
        (PoImportMode.TARGET_AS_SOURCE, "", "", ("Hello", None, NEW)),
        # An alias handed on unresolved takes the "any other mode" branches.
        (PoImportMode.MSGID_AS_ID, "Bonjour", "", ("Hello", None, TRANSLATED)),
    ],
)
def test_modes(tmp_path, mode, msgstr, flags, expected):
    path = write(tmp_path, f'{flags}msgid "Hello"\nmsgstr "{msgstr}"\n')
    ((unit_id, data),) = units(path, "", None, mode)
    assert unit_id == "Hello"
    assert (data.source, data.target, data.status) == expected


def test_plural_entry(tmp_path):
    path = write(tmp_path, HEADER.format(language="en", forms="nplurals=2; plural=(n != 1);") + "# c\n" + PLURAL)
    (first_id, first), (second_id, second) = units(path)
    assert (first_id, first.source, first.target, first.status) == ("file", "file", "Datei", TRANSLATED)
    assert (second_id, second.source, second.target, second.status) == ("file[1]", "files", "Dateien", TRANSLATED)
    assert (first.plural.variant, first.plural.category, first.plural.count) == ("files", PluralCategory.ONE, None)
    assert second.plural.category is PluralCategory.OTHER
    assert first.plural.extensions == {"gettext_index": "0"} and second.extensions["gettext_index"] == "1"
    assert [c.context for c in first.comments] == ["c"] and second.comments == []
    assert first.extensions["po_msgid_plural"] == "files"


def test_plural_categories_need_one_category_per_form(tmp_path):
    path = write(tmp_path, HEADER.format(language="fr", forms="nplurals=2; plural=(n > 1);") + PLURAL)
    categories = [data.plural.category for _, data in units(path)]
    # For French, the values of form 1 fall into "other" and, for a million, into "many".
    assert categories == [PluralCategory.ONE, None]


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        # Gaps are kept; further forms follow the indexes present, in ascending order.
        ('msgid "apple"\nmsgid_plural "apples"\nmsgstr[2] "c"\nmsgstr[0] "a"\n', [
            ("apple", "a", TRANSLATED), ("apple[2]", "c", TRANSLATED)]),
        ('msgid "a"\nmsgid_plural "as"\nmsgstr[0] "x"\nmsgstr[1] ""\n', [("a", "x", TRANSLATED), ("a[1]", None, NEW)]),
        ('msgid "a"\nmsgid_plural "as"\n', [("a", None, NEW)]),
        ('#, fuzzy\nmsgid "a"\nmsgid_plural "as"\nmsgstr[1] "y"\n', [("a", None, DRAFT), ("a[1]", "y", DRAFT)]),
        ('msgid "a"\nmsgid_plural "as"\n\nmsgid "a"\nmsgid_plural "as"\nmsgstr[1] "y"\n', [
            ("a", None, NEW), ("a#2", None, NEW), ("a#2[1]", "y", TRANSLATED)]),
    ],
)
def test_plural_forms(tmp_path, body, expected):
    assert [(i, d.target, d.status) for i, d in units(write(tmp_path, body))] == expected


@pytest.mark.parametrize(
    ("mode", "expected"),
    [
        # SOURCE: form 0 new, further forms draft when fuzzy.
        (PoImportMode.SOURCE, [("a", None, NEW), ("as", None, DRAFT)]),
        # TARGET_AS_SOURCE: translations become sources; further forms have no target.
        (PoImportMode.TARGET_AS_SOURCE, [("x", None, DRAFT), ("y", None, DRAFT)]),
    ],
)
def test_plural_forms_by_mode(tmp_path, mode, expected):
    path = write(tmp_path, '#, fuzzy\nmsgid "a"\nmsgid_plural "as"\nmsgstr[0] "x"\nmsgstr[1] "y"\n')
    assert [(d.source, d.target, d.status) for _, d in units(path, "", None, mode)] == expected


def test_categories_follow_the_rule_in_place(tmp_path):
    from varnu.messages.gettext_plural import parse_gettext_plural_forms

    extractor = PoExtractor(write(tmp_path, PLURAL), "", "ru")
    extractor._plural_rule = parse_gettext_plural_forms(
        "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);"
    )
    forms = [extractor._category_from_index(i) for i in (2, 0, 3, 1)]
    assert forms == [PluralCategory.MANY, PluralCategory.ONE, None, PluralCategory.FEW]
    # Another rule put in place answers by its own forms, whatever was worked out before.
    extractor._plural_rule = parse_gettext_plural_forms("nplurals=2; plural=(n != 1);")
    extractor._plural_category_cache = {}
    assert [extractor._category_from_index(i) for i in (0, 1)] == [PluralCategory.ONE, None]


def test_no_categories_without_a_rule_or_a_locale(tmp_path):
    for content, locale in [(PLURAL, "de"), (HEADER.format(language="", forms="nplurals=2; plural=n!=1;") + PLURAL, None)]:
        extractor = PoExtractor(write(tmp_path, content), "", locale)
        assert [d.plural.category for _, d in extractor._extract()] == [None, None]
        assert extractor._plural_category_cache == {}


@pytest.mark.parametrize("mode", [PoImportMode.SOURCE, PoImportMode.GETTEXT])
def test_template_plural_forms_placeholder_is_no_rule(tmp_path, mode):
    # Fresh templates carry this placeholder; it must not stop the file from being read.
    path = write(tmp_path, HEADER.format(language="de", forms="nplurals=INTEGER; plural=EXPRESSION;") + PLURAL)
    extractor = PoExtractor(path, "en", None, mode)
    assert [d.plural.category for _, d in extractor._extract()] == [None, None]
    assert extractor._plural_rule is None


def test_malformed_plural_rule_fails_only_where_a_category_is_needed(tmp_path):
    content = HEADER.format(language="de", forms="nplurals=2; plural=n %% ;") + 'msgid "a"\n\n' + PLURAL
    # No locale for categories: the file reads.
    assert len(units(write(tmp_path, content), "", None, PoImportMode.SOURCE)) == 3
    # A category is needed: the rule's error, after the units before it.
    items = PoExtractor(write(tmp_path, content))._extract()
    assert next(items)[0] == "a"
    with pytest.raises(GettextPluralError):
        next(items)


def test_rule_failing_on_a_probe_value_is_raised_at_the_first_plural_unit(tmp_path):
    path = write(tmp_path, HEADER.format(language="de", forms="nplurals=2; plural=n==5 ? 1/0 : 0;") + PLURAL)
    with pytest.raises(GettextPluralError, match="Division by zero"):
        units(path)


def test_second_pass_reuses_fields_and_categories(tmp_path):
    path = write(tmp_path, HEADER.format(language="de", forms="nplurals=2; plural=(n != 1);") + PLURAL)
    extractor = PoExtractor(path)
    first = list(extractor._extract())
    rule = extractor._plural_rule
    assert set(extractor._plural_category_cache) == {0, 1}
    with open(path, "w") as out:
        out.write('msgid ""\nmsgstr "Language: fr\\n"\n\n' + PLURAL)
    second = list(extractor._extract())
    # The locale already set stays; the rule stays when the header has none.
    assert extractor.target_locale == "de" and extractor._plural_rule is rule
    assert [d.plural.category for _, d in second] == [d.plural.category for _, d in first]


def test_extract_projects_and_checks_its_options(tmp_path):
    path = write(tmp_path, 'msgid "Hello %s <b>x</b>"\nmsgstr "Hallo %s"\n')
    extractor = PoExtractor(path)
    with pytest.raises(TypeError):
        extractor.extract(include_tags=1)
    ((unit_id, data),) = list(extractor.extract(runtime_placeholders=False, inline_placeholders=False))
    assert (unit_id, data.source, data.target) == ("Hello %s <b>x</b>", "Hello %s <b>x</b>", "Hallo %s")
    assert extractor._native_tag_syntax() is TagSyntax.HTML
    projected = list(extractor.extract())
    assert projected[0][0] == unit_id


def test_extract_async(tmp_path):
    path = write(tmp_path, "".join(f'msgid "m{i}"\nmsgstr "t{i}"\n\n' for i in range(300)))

    async def collect():
        out = []
        async with PoExtractor(path).extract_async(runtime_placeholders=False, inline_placeholders=False) as items:
            async for unit_id, _ in items:
                out.append(unit_id)
        return out

    assert asyncio.run(collect()) == [f"m{i}" for i in range(300)]


# --- The native reader and loader on the same core ---------------------------------------------


def test_po_reader_and_materialize_po_match_the_extractor(tmp_path):
    path = write(
        tmp_path,
        HEADER.format(language="de", forms="nplurals=2; plural=(n != 1);")
        + '#. x\nmsgctxt "c"\nmsgid "a"\nmsgstr "b"\n\n' + PLURAL,
    )
    expected = units(path)
    reader = PoReader(path, None, None, "auto")
    assert (reader.source_locale, reader.target_locale, reader.target_language) == ("", "de", "de")
    assert reader.target_locales == [] and reader.export_timestamp == ""
    got = reader.read_batch(2) + reader.read_batch(256)
    assert got == expected and reader.read_batch() == []
    reader.close()
    assert reader.closed
    with pytest.raises(RuntimeError, match="closed reader"):
        reader.read_batch()
    document = materialize_po(path, "en_GB", None, "msgid_as_source")
    assert list(document.data.items()) == expected
    assert (document.source_locale, document.source_language, document.target_locale) == ("en_GB", "en", "de")
    assert document.extensions == PoExtractor(path).extensions | {
        "po_metadata_json": '{"Language":"de","Plural-Forms":"nplurals=2; plural=(n != 1);"}'
    }


def test_native_mode_texts(tmp_path):
    path = write(tmp_path, 'msgid "Hello"\nmsgstr "Bonjour"\n')
    assert materialize_po(path, None, None, "msgid_as_id").data["Hello"].source == "Bonjour"
    with pytest.raises(ValueError):
        PoReader(path, None, None, "Gettext")


def test_native_reader_hands_out_units_before_an_error(tmp_path):
    path = write(tmp_path, "".join(f'msgid "m{i}"\n\n' for i in range(10)) + "oops\n")
    reader = PoReader(path, None, None, "auto")
    assert len(reader.read_batch(256)) == 10
    for _ in range(2):
        with pytest.raises(ValueError, match="Unsupported PO syntax: 'oops'"):
            reader.read_batch(256)
    with pytest.raises(ValueError, match="Unsupported PO syntax"):
        materialize_po(path, None, None, "auto")


def test_native_reader_argument_errors(tmp_path):
    path = write(tmp_path, 'msgid "a"\n')
    reader = PoReader(path, None, None, "auto")
    with pytest.raises(ValueError, match="batch_size must be at least 1"):
        reader.read_batch(0)
    with pytest.raises(FileNotFoundError):
        PoReader(str(tmp_path / "missing.po"), None, None, "auto")
    blank = PoReader.__new__(PoReader)
    with pytest.raises(RuntimeError, match="before its __init__ ran"):
        blank.read_batch()


# --- The unit-id registry's spill database -----------------------------------------------------


def spill_directories(root):
    return glob.glob(os.path.join(root, "varnu-po-ids-*"))


@pytest.fixture
def temp_root(tmp_path, monkeypatch):
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return str(root)


def many_entries(tmp_path, count):
    return write(tmp_path, "".join(f'msgid "u{i}"\n\n' for i in range(count)) + 'msgid "u1"\n\nmsgid "u4000"\n')


def test_ids_spill_to_a_database_removed_when_the_pass_ends(tmp_path, temp_root):
    path = many_entries(tmp_path, 5000)
    items = PoExtractor(path)._extract()
    ids = [next(items)[0] for _ in range(4097)]
    (directory,) = spill_directories(temp_root)
    assert os.listdir(directory) == ["ids.sqlite3"]
    ids += [unit_id for unit_id, _ in items]
    # Repeats are recognised across the move to the database.
    assert ids[-2:] == ["u1#2", "u4000#2"] and len(set(ids)) == len(ids)
    assert spill_directories(temp_root) == []


@pytest.mark.parametrize("end", ["close", "error", "materialize-error"])
def test_spill_directory_is_removed_on_every_exit(tmp_path, temp_root, end):
    path = many_entries(tmp_path, 5000)
    if end == "materialize-error":
        with open(path, "a") as out:
            out.write("oops\n")
        with pytest.raises(ValueError):
            materialize_po(path, None, None, "auto")
    elif end == "close":
        items = PoExtractor(path).extract(runtime_placeholders=False, inline_placeholders=False)
        for _ in range(4500):
            next(items)
        assert spill_directories(temp_root)
        items.close()
    else:
        with open(path, "a") as out:
            out.write("oops\n")
        with pytest.raises(ValueError):
            units(path)
    assert spill_directories(temp_root) == []


def test_native_reader_hands_out_every_unit_in_order_whatever_its_batch_sizes(tmp_path, temp_root):
    # The file is mapped on a thread ahead of the caller, in batches of the first call's size.
    path = many_entries(tmp_path, 5000)
    expected = units(path)
    assert len(expected) == 5002
    reader = PoReader(path, None, None, "auto")
    got = []
    for size in itertools.cycle([7, 1, 300, 2]):
        batch = reader.read_batch(size)
        if not batch:
            break
        assert len(batch) <= size
        got += batch
    assert got == expected and reader.read_batch(5) == []
    # Closed while the mapping runs ahead (past the spill): the thread stops, the spill goes.
    for first in (100, 4500):
        reader = PoReader(path, None, None, "auto")
        assert len(reader.read_batch(first)) == first
        reader.close()
        assert spill_directories(temp_root) == []
    # Dropped without a close.
    reader = PoReader(path, None, None, "auto")
    reader.read_batch(10)
    del reader
    assert spill_directories(temp_root) == []


def test_small_files_never_spill(tmp_path, temp_root):
    units(many_entries(tmp_path, 4000))
    reader = PoReader(many_entries(tmp_path, 4094), None, None, "auto")
    while reader.read_batch(1000):
        assert spill_directories(temp_root) == []


def whole_load_ids(path, load):
    if load == "materialize":
        return list(materialize_po(path, None, None, "auto").data)
    if load == "import":
        from varnu.importers import import_po

        return list(import_po(path, progress=True).data)
    reader = PoReader(path, None, None, "auto", whole_document=True)
    ids = []
    while batch := reader.read_batch(1000):
        ids += [unit_id for unit_id, _ in batch]
    return ids


@pytest.mark.parametrize("load", ["materialize", "whole-reader", "import"])
def test_whole_loads_keep_ids_in_memory_and_hand_out_the_same_ids(tmp_path, monkeypatch, load):
    # Repeats on both sides of the 4097th id, and a file id that is a later suffix's candidate.
    body = "".join(f'msgid "u{i}"\n\n' for i in range(5000))
    path = write(tmp_path, body + 'msgid "u1"\n\nmsgid "u4999#2"\n\nmsgid "u4999"\n\nmsgid "u4999"\n')
    streamed = [unit_id for unit_id, _ in PoExtractor(path)._extract()]
    assert streamed[-4:] == ["u1#2", "u4999#2", "u4999#3", "u4999#4"]
    # A spill would now fail: the temporary location does not exist.
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "missing"))
    assert whole_load_ids(path, load) == streamed


def test_batches_of_huge_units_stop_early(tmp_path):
    # Entries of 5 MiB each: a batch stops once its text passes 16 MiB, so it never holds a
    # batch size of such units (a unit carries its msgid twice, as source and extension).
    line = '"' + "x" * (1048576 - 3) + '"\n'
    path = write(tmp_path, "".join(f'msgctxt "{i}"\nmsgid "a"\n' + line * 5 + "\n" for i in range(6)))
    reader = PoReader(path, None, None, "auto")
    assert [len(reader.read_batch(256)) for _ in range(4)] == [2, 2, 2, 0]
    from varnu._interchange_native import PoEntryReader

    entries = PoEntryReader(path)
    assert [len(entries.read_batch(256)) for _ in range(3)] == [4, 2, 0]


def test_projection_errors_past_the_first_batches_come_after_the_units_before_them(tmp_path):
    # The reader projects placeholders batches ahead of the caller: a unit that cannot be
    # projected, far into the file, must still end the items exactly where the projection of
    # finished units ends them, with its error.
    plain = "".join(f'msgid "Plain {n} %s"\nmsgstr "Schlicht {n} %s"\n\n' for n in range(700))
    bad = 'msgid "' + " ".join(["%s"] * 70_000) + '"\nmsgstr ""\n\nmsgid "Later"\nmsgstr ""\n'
    path = write(tmp_path, plain + bad)

    def outcome(items):
        got = []
        try:
            for item in items:
                got.append(item)
        except Exception as error:  # the comparison is of the error itself
            return got, (type(error), str(error))
        return got, None

    native = outcome(PoExtractor(path).extract())
    extractor = PoExtractor(path)
    from varnu.parsers.base import BaseExtractor, checked_projection
    from varnu.types.content import UnsupportedTagPolicy

    full = outcome(BaseExtractor._projected(extractor, checked_projection(
        False, TagSyntax.NATIVE, UnsupportedTagPolicy.ERROR, True, True, None)))
    assert native[1] is not None and len(native[0]) == 700
    assert native == full


def test_units_repeating_a_placeholder_own_their_codes(tmp_path):
    # A catalogue repeats the same placeholders on many units: changing one unit's code leaves
    # the codes of every other unit, and of its other side, as they were read.
    body = "".join(f'#, c-format\nmsgid "Open {n} %s"\nmsgstr "%s {n} offen"\n\n' for n in range(3))
    items = list(PoExtractor(write(tmp_path, body)).extract())
    codes = [code for _, data in items
             for code in (data.tags.source_tag_map["ph1"], data.tags.target_tag_map["ph1"])]
    expected = dict(codes[1].attributes)
    assert expected["varnu.placeholder.token"] == "%s"
    codes[0].attributes["varnu.placeholder.token"] = "%d"
    codes[0].attributes.clear()
    assert [code.attributes for code in codes[1:]] == [expected] * 5
    assert [code.position for code in codes] == [7, 0] * 3


def test_form_categories_follow_each_reads_locale(tmp_path):
    # The categories worked out under one rule are kept for later reads, by locale: under this
    # rule form 0 is ONE in Russian, but in German its values 1 and 21 fall in two categories.
    rule = ("nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n%10>=2 && n%10<=4 && "
            "(n%100<10 || n%100>=20) ? 1 : 2);")
    path = write(tmp_path, HEADER.format(language="", forms=rule) + PLURAL)
    russian = [PluralCategory.ONE, PluralCategory.FEW]
    for locale, expected in [("ru", russian), ("de", [None, PluralCategory.OTHER]), ("ru", russian)]:
        assert [d.plural.category for _, d in units(path, "", locale)] == expected


# Texts whose runs between placeholders are of every width a str takes, in runs long and short:
# each run must come back as the very characters of the text (a str of the wrong width, or one
# character too many or too few, compares unequal).
RUN_TEXTS = [
    "plain ASCII that runs past eight bytes %s and on past eight more",
    "Gr\u00fc\u00dfe %s \u00ff",
    "\u00ff%s\u0100",
    "\u041f\u0440\u0438\u0432\u0435\u0442, %s! \u041a\u0430\u043a \u0434\u0435\u043b\u0430 \u0441\u0435\u0433\u043e\u0434\u043d\u044f?",
    "%s \u2013 \u6771\u4eac\u90fd %d",
    "\U0001f600 %s \U0001f600\U0010ffff",
    "\u00e9\u0436\u6771\U0001f600%sx",
]


def rebuilt(parts, tag_map):
    """A projected text put back together: text runs as they are, codes as their tokens."""
    return "".join(part.value if hasattr(part, "value") else tag_map[part.ref].original_text for part in parts)


@pytest.mark.parametrize("text", RUN_TEXTS)
def test_text_runs_between_placeholders_keep_their_characters(tmp_path, text):
    body = f'#, c-format\nmsgid "{text}"\nmsgstr "{text}"\n'
    [(_, data)] = list(PoExtractor(write(tmp_path, body)).extract())
    from varnu.placeholders import project_data
    from varnu.data.structure import Data

    # The reader's own projection, and the projection of a unit made in memory (a lone
    # surrogate too, which only a str can hold).
    for unit in (data, project_data(Data(text, target=text)), project_data(Data("\ud800" + text + "\udfff"))):
        tags = unit.tags
        assert rebuilt(tags.source_parts, tags.source_tag_map) == unit.source
        assert unit.source in (text, "\ud800" + text + "\udfff")
        if unit.target is not None:
            assert rebuilt(tags.target_parts, tags.target_tag_map) == unit.target == text
        runs = [part.value for part in tags.source_parts if hasattr(part, "value")]
        assert all(type(run) is str and run for run in runs)


@pytest.mark.parametrize("first, then", [(256, 100), (256, 256), (64, 1000)])
def test_a_reader_read_in_small_batches_holds_flat_memory(tmp_path, first, then):
    # Batches handed out in parts come back to the reading thread both as the caller's units and
    # as the shells they were moved out of: all of it is freed as the reading goes on, whatever
    # the sizes the caller asks for. Measured in a child, whose peak memory is its own.
    import subprocess
    import sys

    from paths import PYTHON_DIR

    path = tmp_path / "many.po"
    with open(path, "w", encoding="utf-8") as out:
        for n in range(400_000):
            out.write('msgid "m%d"\nmsgstr "t%d"\n\n' % (n, n))
    code = (
        "import sys\n"
        "from varnu._interchange_native import PoReader\n"
        "def peak():\n"
        "    return int([l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')][0])\n"
        "reader = PoReader(sys.argv[1], 'en', 'de', 'auto')\n"
        "reader.read_batch(int(sys.argv[2]))\n"
        "read, early = 0, None\n"
        "while True:\n"
        "    got = reader.read_batch(int(sys.argv[3]))\n"
        "    if not got:\n"
        "        break\n"
        "    read += len(got)\n"
        "    if early is None and read > 50_000:\n"
        "        early = peak()\n"
        "print(read, early, peak())\n"
    )
    done = subprocess.run([sys.executable, "-c", code, str(path), str(first), str(then)],
                          capture_output=True, text=True, check=True, cwd=PYTHON_DIR)
    read, early, last = (int(word) for word in done.stdout.split())
    assert read == 400_000 - first
    # A unit held past its batch would add hundreds of bytes a unit: tens of MiB here.
    assert last - early < 16 * 1024
