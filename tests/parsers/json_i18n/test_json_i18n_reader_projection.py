"""The JSON i18n reader projects the placeholders of the units it builds while it reads them. Its
items must be those of the reader projection run over its raw units (`project_items` over
`_extract()`), with every option, and fail alike, after the same items: over files without
targets, with a single target, with per-locale targets and multilingual files. Their tags wait
in native form until first read; whichever way a unit is first read or copied, it is the unit
the reader projection makes."""

import copy
import gc
import json

import pytest
from deferred_reads import COPIES, FIRST_READS, cycle_through_tags_is_collected, holds_deferred

from varnu.parsers.json_i18n import JsonI18nExtractor
from varnu.parsers.projection import project_items
from varnu.placeholders import PlaceholderSyntax
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

SOURCE = {
    "menu": {
        "open": "Open %s from folder %1$d",
        # More codes than one digit numbers, far apart after wide characters: their ids,
        # positions and the room the compact form grows to for the short texts after it.
        "many": "«%s» {0} " * 7 + "é" * 700 + " %d",
        "count": "{count} new messages, {0} unread",
        "bold": "Click <b>%s</b> to go on<br/>",
        "plain": "Nothing to see here",
        "size": "Größe: %d MB — ${name}",
        "lone": "\ud800 half a pair, %s",
        "empty": "",
    },
    "list": ["Item %s", {"deep": "{{handlebars}} and %(name)s"}],
    "open": "Repeated key %s",
}
GERMAN = {
    "menu": {"open": "%s aus Ordner %1$d öffnen", "many": "ü" * 300 + "{0} «%s» " * 6, "bold": "<b>%s</b> klicken", "plain": "",
             "size": "Größe %d"},
    "open": "Wiederholt %s",
}
FRENCH = {"menu": {"count": "{count} nouveaux, {0} non lus", "lone": "\udc00 %s"}}


def write(path, value):
    # Non-ASCII text as UTF-8; a lone surrogate can only be an escape, which backslashreplace writes.
    path.write_bytes(json.dumps(value, ensure_ascii=False).encode("utf-8", "backslashreplace"))
    return str(path)


def documents(tmp_path):
    """Name to the extractor's constructor arguments."""
    source = write(tmp_path / "en.json", SOURCE)
    german = write(tmp_path / "de.json", GERMAN)
    french = write(tmp_path / "fr.json", FRENCH)
    multilingual = write(tmp_path / "all.json", {"en": SOURCE, "de": GERMAN, "fr": FRENCH})
    return {
        "no targets": dict(filepath=source),
        "a single target": dict(filepath=source, target_filepath=german, target_locale="de"),
        "a target file named by its locale": dict(filepath=source, target_filepath=german),
        "per-locale targets": dict(filepath=source, target_filepaths={"de": german, "fr": french}),
        "per-locale targets, one selected": dict(filepath=source, target_locale="fr",
                                                 target_filepaths={"de": german, "fr": french}),
        "multilingual": dict(filepath=multilingual, source_locale="en"),
        "multilingual, one target": dict(filepath=multilingual, source_locale="en", target_locale="de"),
    }


def outcome(items):
    """The items, then the error that ended them, if any."""
    out = []
    try:
        for item in items:
            out.append(item)
    except Exception as error:  # noqa: BLE001 - the outcome compared
        out.append((type(error), str(error)))
    return out


def both_roads(arguments, **options):
    read = outcome(JsonI18nExtractor(**arguments).extract(**options))
    reference = outcome(project_items(
        JsonI18nExtractor(**arguments)._extract(), native_syntax=TagSyntax.HTML,
        include_tags=options.get("include_tags", False), tag_syntax=options.get("tag_syntax", TagSyntax.NATIVE),
        unsupported_tags=options.get("unsupported_tags", UnsupportedTagPolicy.ERROR),
        runtime_placeholders=options.get("runtime_placeholders", True),
        inline_placeholders=options.get("inline_placeholders", True),
        placeholder_syntaxes=options.get("placeholder_syntaxes"),
    ))
    return read, reference


SWITCHES = [(True, True), (False, False), (True, False), (False, True)]
SYNTAXES = [None, (PlaceholderSyntax.C_PRINTF,), ("python-brace", "icu-message-format-1"), ("no such dialect",)]


@pytest.mark.parametrize("runtime, inline", SWITCHES, ids=["on", "off", "runtime only", "inline only"])
def test_units_projected_while_read_are_those_of_the_reader_projection(tmp_path, runtime, inline):
    for name, arguments in documents(tmp_path).items():
        for syntaxes in SYNTAXES:
            read, reference = both_roads(arguments, runtime_placeholders=runtime, inline_placeholders=inline,
                                         placeholder_syntaxes=syntaxes)
            assert read == reference, (name, syntaxes)
            if runtime and syntaxes is None:
                # The placeholders were found: the comparison is not of two unprojected reads.
                assert any(data.tags is not None for _key, data in read), name


@pytest.mark.parametrize("tag_syntax", list(TagSyntax))
def test_placeholders_projected_while_read_render_as_the_reader_projection_renders(tmp_path, tag_syntax):
    for name, arguments in documents(tmp_path).items():
        for policy in UnsupportedTagPolicy:
            read, reference = both_roads(arguments, include_tags=True, tag_syntax=tag_syntax,
                                         unsupported_tags=policy)
            assert read == reference, (name, policy)


# Texts of every str width as written in the file (escaped or not) and as read: a placeholder
# before and after the wide characters, so that positions count code points, not bytes.
WIDE_TEXTS = [
    (r"plain ascii %s", "plain ascii %s"),
    (r"caf\u00e9 %d {0}", "café %d {0}"),
    (r"\u00ff\u00e0 latin %s", "ÿà latin %s"),
    (r"\u0416\u0437 {name} \u20ac", "Жз {name} €"),
    (r"astral \ud83d\ude00 %1$s", "astral 😀 %1$s"),
    (r"lone \udc00 high %s", "lone \udc00 high %s"),
    (r'tab\tquote\" slash\/ back\\ %s\n', 'tab\tquote" slash/ back\\ %s\n'),
    ("raw é😀 wide %s ü", "raw é😀 wide %s ü"),
    ("", ""),
    ("x", "x"),
    ("é", "é"),
]
WIDE_NAMES = [r"k\u00e9", r"k\u0416", r"k\ud83d\ude00", r'k\"q', "k"]


def test_units_of_every_width_and_escape_read_ahead_are_those_of_the_reader_projection(tmp_path):
    # Many batches, so that most are scanned and packed ahead of the consumer; names of every
    # width too (they make the unit keys and paths), and a repeated one.
    members = [f'"{WIDE_NAMES[n % len(WIDE_NAMES)]}{n}": "{WIDE_TEXTS[n % len(WIDE_TEXTS)][0]}"'
               for n in range(2500)]
    source = tmp_path / "wide.json"
    source.write_text("{" + ", ".join(members) + r', "k\u00e90": "again %s"}', encoding="utf-8")
    target = tmp_path / "de.json"
    target.write_text(r'{"k\u00e90": "ziel \u00e9 %s", "k\"q3": "\ud83d\ude00 {0}"}', encoding="utf-8")
    for arguments in (dict(filepath=str(source)),
                      dict(filepath=str(source), target_filepath=str(target), target_locale="de")):
        read, reference = both_roads(arguments)
        assert read == reference
        assert len(read) == 2501
        assert [data.source for _key, data in read[:len(WIDE_TEXTS)]] == [text for _raw, text in WIDE_TEXTS]
        assert [key for key, _data in read[:5]] == ["ké0", "kЖ1", "k😀2", 'k"q3', "k4"]
        assert read[-1][0] == "ké0#2"
    assert read[0][1].target == "ziel é %s" and read[3][1].target == "😀 {0}"


@pytest.mark.parametrize("where", ["first", "middle", "late", "target"])
def test_a_text_that_cannot_be_projected_ends_the_read_after_the_same_units(tmp_path, where):
    too_many = "%s" * 65537
    # Enough units that the failing one is not in the first batch the reader hands over; "late"
    # after so many batches that the reading thread scans them as it reads them ahead.
    before = {f"m{n}": f"Message {n} %s" for n in range(3000 if where == "late" else 150)}
    if where == "first":
        source, target = {"bad": too_many, **before}, {}
    elif where in ("middle", "late"):
        source, target = {**before, "bad": too_many, "after": "After %d"}, {}
    else:
        source, target = {**before, "bad": "x %s", "after": "After %d"}, {"bad": too_many}
    arguments = dict(filepath=write(tmp_path / "en.json", source), target_locale="de",
                     target_filepath=write(tmp_path / "de.json", target))
    read, reference = both_roads(arguments)
    assert read == reference
    assert read[-1] == (ValueError, "More than 65536 placeholders in one text")
    assert len(read) == (1 if where == "first" else len(before) + 1)


# The documents whose units are projected while read: their tags wait in native form until read.
DEFERRING = ["no targets", "a single target", "multilingual, one target"]


def deferred_reads(tmp_path):
    """Per document, the units as read, untouched, beside the reader projection's."""
    for name in DEFERRING:
        read, reference = both_roads(documents(tmp_path)[name])
        # Without units whose tags wait, the comparisons would prove nothing.
        assert any(holds_deferred(data) for _key, data in read), name
        assert len(read) == len(reference), name
        yield name, zip(read, reference)


@pytest.mark.parametrize("first", FIRST_READS.values(), ids=FIRST_READS.keys())
def test_every_first_read_of_a_unit_read_with_deferred_tags_gives_the_projected_unit(tmp_path, first):
    for name, pairs in deferred_reads(tmp_path):
        for (key, data), expected in pairs:
            first(data)
            assert (key, data) == expected, name
            assert data.tags is data.tags
            assert not holds_deferred(data)


@pytest.mark.parametrize("make_copy", COPIES.values(), ids=COPIES.keys())
def test_copies_of_a_unit_with_deferred_tags_made_before_any_read(tmp_path, make_copy):
    for name, pairs in deferred_reads(tmp_path):
        for (key, data), (_key, expected) in pairs:
            copied = make_copy(data)
            assert copied == expected and data == expected, (name, key)
            if make_copy is copy.copy:
                assert copied.tags is data.tags
            elif data.tags is not None:
                assert copied.tags is not data.tags and copied.tags == data.tags


def test_deferred_tags_are_those_of_the_texts_as_read_and_cost_the_collector_nothing(tmp_path):
    for name, pairs in deferred_reads(tmp_path):
        for (key, data), (_key, expected) in pairs:
            waiting = holds_deferred(data)
            # Sealed as made: nothing in it leads back to it until its tags are handed out.
            assert not (waiting and gc.is_tracked(data)), (name, key)
            data.source = "changed %d"
            data.target = None
            assert data.tags == expected.tags, (name, key)
            if waiting:
                parts = data.tags.source_parts or data.tags.target_parts
                assert gc.is_tracked(data) and gc.is_tracked(parts), (name, key)


def test_a_cycle_through_deferred_tags_made_on_reading_is_collected(tmp_path):
    def take_unit():
        _name, pairs = next(deferred_reads(tmp_path))
        return next(data for (_key, data), _expected in pairs if holds_deferred(data))

    assert cycle_through_tags_is_collected(take_unit)
