"""The shared machinery of the import roads: collection with merging, priming, counting, the header
rules, the native-syntax choice, the root check and the batching of units."""

import logging

import pytest

from varnu import importers as im
from varnu.data.structure import (
    BaseStructure,
    CodePart,
    Comment,
    Data,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from varnu.types.content import TagSyntax


class Items:
    """An item sequence that records whether it was closed, failing at ``fail_at`` if given."""

    def __init__(self, items, fail_at=None):
        self._items = list(items)
        self._fail_at = fail_at
        self.pulled = 0
        self.closed = False

    def __iter__(self):
        return self

    def __next__(self):
        if self._fail_at is not None and self.pulled == self._fail_at:
            raise RuntimeError("reader failed")
        if self.pulled >= len(self._items):
            raise StopIteration
        self.pulled += 1
        return self._items[self.pulled - 1]

    def close(self):
        self.closed = True


def xliff_copy(unit_id, source, locale, resource="r.txt", segment=""):
    extensions = {"unit_id": "u", "resource": resource, "resource_index": "0"}
    if segment:
        extensions["segment_id"] = segment
    return unit_id, Data(source=source, targets={locale: TargetData(text=locale)}, extensions=extensions)


# --- collection and merging ---------------------------------------------------------------------


def test_a_repeated_id_with_an_equal_or_empty_source_merges_into_the_first(caplog):
    first = Data(source="Save", target=None, comments=[], extensions={"a": "1"})
    comment = Comment(context="note")
    second = Data(source="Save", target="Sichern", comments=[comment], extensions={"a": "2", "b": "3"},
                  targets={"fr": TargetData(text="Enregistrer")})
    third = Data(source="", target="Speichern", extensions={"c": "4"})
    with caplog.at_level(logging.WARNING, logger="varnu"):
        collected = im._collect_items([("k", first), ("x", Data(source="X")), ("k", second), ("k", third)],
                                      "Parsing", False)
    assert list(collected) == ["k", "x"]
    merged = collected["k"]
    assert merged is first
    assert merged.target == "Speichern"  # a later translation replaces an earlier one, and says so
    assert [record.getMessage() for record in caplog.records] == [
        "Unit id k repeats with another translation; the later translation is kept"
    ]
    assert merged.comments is second.comments
    assert merged.extensions == {"a": "2", "b": "3", "c": "4"}
    assert list(merged.targets) == ["fr"]


def test_a_repeated_id_with_another_source_keeps_the_later_unit_whole_and_warns(caplog):
    # Two rows of a table that share an id: the later row is a different unit, not a translation
    # of the first row's source.
    first = Data(source="Open", target="Öffnen")
    second = Data(source="Close", target="Schließen")
    with caplog.at_level(logging.WARNING, logger="varnu"):
        collected = im._collect_items([("id-1", first), ("z", Data(source="Z")), ("id-1", second)],
                                      "Parsing", False)
    assert list(collected) == ["id-1", "z"]
    assert collected["id-1"] is second
    assert (first.source, first.target) == ("Open", "Öffnen")
    assert "id-1" in caplog.text


@pytest.mark.parametrize(
    "copies, expected",
    [
        # disjoint locales of one identity merge into the first copy
        ([("u1", "A", "de"), ("u2", "A", "fr")], {"u1": ["de", "fr"]}),
        # overlapping locales stay apart; a third copy goes to the first kept copy it fits
        ([("u1", "A", "de"), ("u2", "A", "de"), ("u3", "A", "fr")], {"u1": ["de", "fr"], "u2": ["de"]}),
        ([("u1", "A", "de"), ("u2", "A", "de"), ("u3", "A", "de")], {"u1": ["de"], "u2": ["de"], "u3": ["de"]}),
        # another source is another identity
        ([("u1", "A", "de"), ("u2", "B", "fr")], {"u1": ["de"], "u2": ["fr"]}),
    ],
)
def test_xliff_copies_merge_by_identity_while_collecting_and_afterwards(copies, expected):
    def units():
        return [xliff_copy(unit_id, source, locale) for unit_id, source, locale in copies]

    collected = im._collect_items(units(), "Parsing", False)
    assert {key: list(unit.targets) for key, unit in collected.items()} == expected
    merged = im._merge_xliff_identities(dict(units()))
    assert {key: list(unit.targets) for key, unit in merged.items()} == expected


def test_identity_needs_unit_id_and_resource_index_and_keeps_segments_apart():
    assert im._xliff_merge_identity(Data(source="A", extensions={"unit_id": "u"})) is None
    assert im._xliff_merge_identity(Data(source="A", extensions={"unit_id": "", "resource_index": "0"})) is None
    units = [xliff_copy("s1", "A", "de", segment="1"), xliff_copy("s2", "A", "fr", segment="2")]
    assert list(im._collect_items(units, "Parsing", False)) == ["s1", "s2"]
    assert list(im._collect_items([xliff_copy("u1", "A", "de"), xliff_copy("u2", "A", "fr")],
                                  "Parsing", False, merge_xliff=False)) == ["u1", "u2"]
    with pytest.raises(TypeError, match="^str object expected"):
        im._xliff_merge_identity(Data(source="A", extensions={"unit_id": 5, "resource_index": "0"}))


@pytest.mark.parametrize("extensions", [{"unit_id": 5}, {"unit_id": 5, "resource_index": "0"}])
def test_collection_refuses_a_unit_id_that_is_not_text_only_while_merging(extensions):
    unit = ("a", Data(source="A", extensions=extensions))
    with pytest.raises(TypeError, match="^str object expected"):
        im._collect_items([unit], "Parsing", False)
    assert list(im._collect_items([unit], "Parsing", False, merge_xliff=False)) == ["a"]


def test_plain_targets_and_empty_targets_never_merge_by_identity():
    plain = Data(source="A", target="x")
    empty = Data(source="A")
    assert not im._can_merge_xliff_targets(plain, Data(source="A", targets={"de": TargetData()}))
    assert not im._can_merge_xliff_targets(empty, Data(source="A"))


def test_a_failing_reader_closes_the_bar_and_the_items(capsys):
    items = Items([(str(n), Data(source=str(n))) for n in range(10)], fail_at=4)
    with pytest.raises(RuntimeError, match="reader failed"):
        im._collect_items(items, "Parsing TMX", True)
    assert items.closed
    err = capsys.readouterr().err
    assert "Parsing TMX" in err and "4units" in err


@pytest.mark.parametrize("bad", [("a", "not data"), ["a", Data(source="")], ("a",), (1, Data(source=""))])
def test_collection_priming_and_counting_refuse_what_is_not_an_item(bad):
    with pytest.raises(TypeError, match=r"^tuple\[str, varnu.data.structure.Data\] object expected"):
        im._collect_items([bad], "Parsing", False)
    with pytest.raises(TypeError):
        im._prime_items(iter([bad]))
    with pytest.raises(TypeError):
        list(im._CountingItems([bad]))


def test_progress_bar_counts_units_and_is_silent_without_progress(capsys):
    im._collect_items([("a", Data(source="A")), ("b", Data(source="B"))], "Parsing JSON", True)
    err = capsys.readouterr().err
    assert "Parsing JSON" in err and "2units" in err
    im._collect_items([("a", Data(source="A"))], "Parsing JSON", False)
    assert capsys.readouterr() == ("", "")


# --- priming and streaming documents ------------------------------------------------------------


@pytest.mark.parametrize("pulls, closed", [(0, False), (1, True), (3, True)])
def test_primed_items_close_the_reader_once_they_handed_out_the_first(pulls, closed):
    items = Items([("a", Data(source="A")), ("b", Data(source="B"))])
    primed = im._prime_items(items)
    assert items.pulled == 1
    for _ in range(min(pulls, 2)):
        next(primed)
    if pulls > 2:
        assert list(primed) == []
    primed.close()
    assert items.closed is closed


def test_priming_an_empty_reader_gives_an_empty_sequence_and_errors_propagate():
    assert list(im._prime_items(Items([]))) == []
    failing = Items([("a", Data(source="A"))], fail_at=0)
    with pytest.raises(RuntimeError):
        im._prime_items(failing)


def test_streaming_structure_shares_the_header_objects():
    extensions = {"input_format": "csv"}
    header = BaseStructure(source_locale="en", target_locale="de", data={}, target_locales=("de",),
                           extensions=extensions)
    document = im._streaming_structure(header, iter(()))
    assert isinstance(document, StreamingStructure)
    assert document.extensions is extensions and document.target_locales == ("de",)
    with pytest.raises(TypeError, match="^varnu.data.structure.BaseStructure object expected"):
        im._streaming_structure(object(), iter(()))


def test_counting_items_count_over_passes():
    source = iter([("a", Data(source="A")), ("b", Data(source="B")), ("c", Data(source="C"))])
    counting = im._CountingItems(source)
    assert len(list(counting)) == 3 and counting.count == 3
    assert list(counting) == [] and counting.count == 3


# --- header rules --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "requested, locales, native, expected",
    [
        ("de", ("de", "fr"), "de", None),
        ("fr", ("de",), "", "fr"),
        (None, ("de",), "", "de"),
        (None, (), "fr", "fr"),
        (None, (), "", None),
        ("", (), "fr", ""),
    ],
)
def test_resolved_target_locale(requested, locales, native, expected):
    assert im._resolved_target_locale(requested, locales, native) == expected


def test_single_target_folding():
    tags = Tags(source_tag_map={}, target_tag_map={"x": None}, source_parts=[TextPart(value="A")],
                target_parts=[CodePart(ref="x")])
    folded = Data(source="A", tags=tags, comments=[Comment(context="unit")],
                  targets={"de": TargetData(text="Ä", status=TranslationStatus.TRANSLATED,
                                            comments=[Comment(context="target")], extensions={"k": "v"}),
                           "fr": TargetData(text="À")})
    untouched = Data(source="B", target="legacy", status=TranslationStatus.DRAFT, targets={"fr": TargetData(text="B")})
    data = {"a": folded, "b": untouched}
    im._collapse_single_target(data, "de")
    assert (folded.target, folded.status, folded.targets) == ("Ä", TranslationStatus.TRANSLATED, {})
    assert [c.context for c in folded.comments] == ["target"] and folded.extensions == {"k": "v"}
    assert folded.tags.target_tag_map == {} and folded.tags.target_parts == []
    assert folded.tags.source_parts == [TextPart(value="A")]
    assert (untouched.target, untouched.status, untouched.targets) == ("legacy", TranslationStatus.DRAFT, {})
    with_tags = Data(source="C", targets={"de": TargetData(text="C", tags=TargetTags(tag_map={}, parts=[]))})
    im._collapse_single_target({"c": with_tags}, "de")
    assert with_tags.tags is None


def test_target_unit_as_target_copies_lists_and_maps():
    unit = Data(source="A", target="Ä", status=TranslationStatus.REVIEWED, comments=[Comment(context="c")],
                extensions={"k": "v"})
    target = im.target_unit_as_target(unit)
    assert (target.text, target.status, target.meta) == ("Ä", TranslationStatus.REVIEWED, unit.meta)
    assert target.comments == unit.comments and target.comments is not unit.comments
    assert target.extensions == {"k": "v"} and target.extensions is not unit.extensions
    assert target.tags is None


# --- native syntax --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "extensions, syntax",
    [
        ({}, TagSyntax.HTML),
        ({"input_format": "tmx"}, TagSyntax.TMX_14),
        ({"input_format": "TMX"}, TagSyntax.HTML),
        ({"input_format": "xliff"}, TagSyntax.XLIFF_12),
        ({"input_format": "xliff", "xliff_version": "2.0"}, TagSyntax.XLIFF_20),
        ({"input_format": "xliff", "xliff_version": "2.1.0"}, TagSyntax.XLIFF_21),
        ({"input_format": "xliff", "xliff_version": "2.10"}, TagSyntax.XLIFF_21),
        ({"input_format": "xliff", "xliff_version": "20"}, TagSyntax.XLIFF_20),
        ({"input_format": "idml"}, TagSyntax.IDML),
        ({"input_format": "docx"}, TagSyntax.DOCX),
        ({"input_format": "pptx"}, TagSyntax.PPTX),
        ({"input_format": "po"}, TagSyntax.HTML),
        ({"input_format": "varnu_json"}, TagSyntax.HTML),
    ],
)
def test_native_syntax_of_a_document(extensions, syntax):
    assert im._native_syntax_for_extensions(extensions) is syntax


@pytest.mark.parametrize("extensions", [{"input_format": 1}, {"input_format": "xliff", "xliff_version": 2.0}])
def test_native_syntax_refuses_values_that_are_not_text(extensions):
    with pytest.raises(TypeError, match="^str object expected"):
        im._native_syntax_for_extensions(extensions)


def test_projecting_a_materialised_document_keeps_the_object():
    document = BaseStructure(source_locale="en", target_locale=None, data={"a": Data(source="Hi {name}")})
    options = dict(include_tags=False, tag_syntax=TagSyntax.NATIVE, native_syntax=TagSyntax.HTML,
                   unsupported_tags=im.UnsupportedTagPolicy.ERROR, runtime_placeholders=True,
                   inline_placeholders=True, placeholder_syntaxes=None)
    raw = document.data
    assert im._project_materialized(document, **options) is document
    assert document.data is not raw and document.data["a"].tags is not None
    empty = BaseStructure(source_locale="en", target_locale=None, data={})
    assert im._project_materialized(empty, **options).data == {}


# --- XML root check ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "prefix, name",
    [
        (b'<?xml version="1.0"?><XLIFF version="1.2">', "xliff"),
        (b'\xef\xbb\xbf  <xlf:xliff xmlns:xlf="urn:x">', "xliff"),
        (b"<!-- a > b <tmx> --><xliff>", "tmx"),
        (b"<!DOCTYPE x [<!ENTITY a 'b'>]><tmx>", "tmx"),
        (b"<{urn.x}Body>", "body"),
        (b"<{urn:x}Body>", "x}body"),
        (b"", ""),
        (b"   \n", ""),
        (b"text<", ""),
        (b"</tmx>", ""),
        (b"< tmx>", ""),
        (b"<!-- never closed", ""),
        ("<tmx>".encode("utf-16-le"), "\x00t\x00m\x00x\x00"),
        (b"<t\xffmx a='1'>", "tmx"),
        # 16- and 32-bit files, told as libxml2 tells them: a byte-order mark, or "<?" or "<".
        ("\ufeff<?xml version='1.0'?><!-- c --><tmx>".encode("utf-16-le"), "tmx"),
        ("\ufeff<?xml version='1.0'?><xlf:XLIFF>".encode("utf-16-be"), "xliff"),
        ("<?xml version='1.0'?>\n<tmx>".encode("utf-16-le"), "tmx"),
        ("<?xml version='1.0'?>\n<tmx>".encode("utf-16-be"), "tmx"),
        ("<tmx version='1.4'>".encode("utf-32-be"), "tmx"),
        ("<tmx version='1.4'>".encode("utf-32-le"), "tmx"),
        ("\ufeff<xliff>".encode("utf-16-le")[:-2], "xliff"),
        ("\ufeff<xliff>".encode("utf-16-le")[:-5], "xli"),
    ],
)
def test_peek_xml_root(prefix, name):
    assert im._peek_xml_root(prefix) == name


def test_peek_refuses_text():
    with pytest.raises(TypeError, match="^bytes object expected"):
        im._peek_xml_root("<tmx>")


@pytest.mark.parametrize(
    "content, file_name, message",
    [
        (b"<tmx version='1.4'/>", "tm.xml", "Expected XLIFF XML root in 'tm.xml', found 'tmx'"),
        (b"", "empty.xlf", "Expected XLIFF XML root in 'empty.xlf', found 'unknown'"),
        (b"<!--" + b"x" * 5000 + b"-->", "long.xlf", "found 'unknown'"),
        (b"<!--" + b"y" * 4085 + b"--><xliffdoc>", "cut.xlf", "found 'xli'"),
        (b"<html>", "it's.xlf", "in \"it's.xlf\", found 'html'"),
        ("\ufeff<?xml version='1.0'?><tmx>".encode("utf-16-be"), "tm16.xlf", "found 'tmx'"),
    ],
)
def test_root_check_messages(tmp_path, monkeypatch, content, file_name, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / file_name).write_bytes(content)
    with pytest.raises(ValueError) as caught:
        im._validate_xml_root(file_name, "xliff")
    assert message in str(caught.value)


def test_root_check_lets_file_errors_through(tmp_path):
    with pytest.raises(FileNotFoundError):
        im._validate_xml_root(str(tmp_path / "missing.tmx"), "tmx")
    ok = tmp_path / "ok.xlf"
    ok.write_bytes(b"<?xml version='1.0'?><xliff/>")
    assert im._validate_xml_root(str(ok), "xliff") is None


@pytest.mark.parametrize(
    "text, quoted",
    [
        ("a.tmx", "'a.tmx'"),
        ("it's", '"it\'s"'),
        ("'\"", "'\\'\"'"),
        ("C:\\tm\\a.tmx", "'C:\\\\tm\\\\a.tmx'"),
        ("a\tb\nc\r", "'a\\tb\\nc\\r'"),
        ("\x01\x7f\xa0\u200b\U000e0001", "'\\x01\\x7f\\xa0\\u200b\\U000e0001'"),
        ("é ü", "'é ü'"),
    ],
)
def test_quoted_form(text, quoted):
    assert im._quoted(text) == quoted


# --- TMX batches ---------------------------------------------------------------------------------


@pytest.mark.parametrize("count, size, lengths", [(2500, 1000, [1000, 1000, 500]), (1000, 1000, [1000]),
                                                  (3, 1, [1, 1, 1]), (0, 1000, [])])
def test_batches(count, size, lengths):
    items = Items([(str(n), Data(source="")) for n in range(count)])
    batches = list(im._iter_batches(items, size))
    assert [len(batch) for batch in batches] == lengths
    assert [unit_id for batch in batches for unit_id, _ in batch] == [str(n) for n in range(count)]
    assert items.closed


def test_batch_size_is_checked_when_reading_begins():
    batches = im._iter_batches(iter(()), 0)
    with pytest.raises(ValueError, match="^batch_size must be at least 1$"):
        next(batches)


@pytest.mark.parametrize("enabled", [True, False])
def test_collection_leaves_the_cyclic_collector_as_it_found_it(enabled):
    import gc

    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        im._collect_items([("a", Data(source="A"))], "Parsing", False)
        assert gc.isenabled() is enabled
        with pytest.raises(RuntimeError):
            im._collect_items(Items([("a", Data(source="A"))], fail_at=0), "Parsing", False)
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
