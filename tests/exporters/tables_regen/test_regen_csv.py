"""CSV regeneration: the table read back by Python's csv module with only the target cells
changed and by varnu's own reader with the new targets; the first-row rules, short rows, target
column choice, streaming documents, failures and cancellation leaving the output untouched."""

import asyncio
import csv
import io
import threading

import pytest

from varnu.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from varnu.exporters._regen_tables import (
    _base_language,
    _find_target_column,
    _prepend_row,
    _replace_row_targets,
    _target_columns_for_layout,
    regen_csv,
    regen_csv_async,
)
from varnu.exporters._regen_units import _UnitProvider
from varnu.importers import import_csv
from varnu.io.atomic import AsyncExportCancelled
from varnu.tabular import TabularImportOptions, resolve_tabular_layout

from table_sources import sourced

# Quoted fields, a field spanning lines, a placeholder, LF line ends and a byte-order mark.
ORIGINAL = (
    "\ufeffid,source,target,comment\n"
    'greet,"Hello, {name}!",,first\n'
    'multi,"two\nlines",old text,\n'
    'quote,"say ""hi""",,"note, with comma"\n'
    "keep,Untouched,Unverändert,\n"
)


def doc(units, target_locale="de", **header):
    return BaseStructure(source_locale="en", target_locale=target_locale, data=dict(units), **header)


def rows_of(path):
    with open(path, newline="", encoding="utf-8") as stream:
        return list(csv.reader(stream))


def write(tmp_path, text, name="in.csv"):
    path = tmp_path / name
    path.write_bytes(text.encode("utf-8"))
    return path


def test_only_target_cells_change_and_both_readers_see_the_new_targets(tmp_path):
    original = write(tmp_path, ORIGINAL)
    read = import_csv(str(original), "en", "de", progress=False)
    new = {"greet": "Hallo, {name}!", "multi": "zwei\r\nZeilen", "quote": 'sag "hi"'}
    units = {key: Data(source=unit.source, target=new.get(key)) for key, unit in read.data.items()}
    out = tmp_path / "out.csv"
    regen_csv(doc(units.items()), original, out)

    before = rows_of(original)
    before[0][0] = before[0][0].lstrip("\ufeff")
    after = rows_of(out)
    assert len(after) == len(before)
    for old, row in zip(before, after):
        key = old[0]
        expected = list(old)
        if key in new:
            expected[2] = new[key]
        assert row == expected
    data = out.read_bytes()
    assert not data.startswith(b"\xef\xbb\xbf")
    assert data.count(b"\r\n") >= len(after) and b"\nkeep" not in data.replace(b"\r\n", b"")
    back = import_csv(str(out), "en", "de", progress=False)
    assert {key: unit.target for key, unit in back.data.items()} == {
        "greet": new["greet"], "multi": new["multi"], "quote": new["quote"], "keep": "Unverändert",
    }


@pytest.mark.parametrize(
    "text, options, units, expected",
    [
        # No record at all, or a byte-order mark alone: an empty file.
        ("", {}, {}, b""),
        ("\ufeff", {}, {}, b""),
        # A header alone is written back alone.
        ("source,target\n", {}, {"csv:0": "x"}, b"source,target\r\n"),
        # A header taken as data is data row 0.
        ("source,target\nb,\n", {"include_header_as_data": True}, {"csv:0": "Ziel", "csv:1": "B"},
         b"source,Ziel\r\nb,B\r\n"),
        # A short row is padded up to its target column; one without a translation keeps its length.
        ("source,target,comment\na\nb\n", {}, {"csv:0": "A"}, b"source,target,comment\r\na,A\r\nb\r\n"),
        # A blank line stays an empty record; an empty translation empties the cell.
        ("source,target\n\nb,old\n", {}, {"csv:1": ""}, b"source,target\r\n\r\nb,\r\n"),
        # Needless quotes go, needed ones stay; a row whose id the document lacks is copied.
        ('"source","target"\n"a","x"\n"b,c",\n', {}, {"csv:5": "never"},
         b'source,target\r\na,x\r\n"b,c",\r\n'),
    ],
)
def test_first_row_rules_and_row_edges(tmp_path, text, options, units, expected):
    original = write(tmp_path, text)
    out = tmp_path / "out.csv"
    units = {k: Data(source="s", target=v) for k, v in units.items()}
    regen_csv(doc(sourced(original, units, import_csv, **options)), original, out, **options)
    assert out.read_bytes() == expected


def test_each_locale_column_gets_its_own_translation(tmp_path):
    original = write(tmp_path, "id,en,de,fr\nu1,one,,\nu2,two,zwei,deux\n")
    units = {
        "u1": Data(source="one", targets={"de": TargetData(text="eins"), "fr": TargetData(text="un")}),
        "u2": Data(source="two", targets={"fr": TargetData(text="DEUX")}),
    }
    out = tmp_path / "out.csv"
    regen_csv(doc(units.items(), target_locale=None), original, out, source_locale="en")
    assert rows_of(out) == [["id", "en", "de", "fr"], ["u1", "one", "eins", "un"], ["u2", "two", "zwei", "DEUX"]]
    # A requested locale writes its column only.
    regen_csv(doc(units.items(), target_locale=None), original, out, source_locale="en", target_locale="fr")
    assert rows_of(out) == [["id", "en", "de", "fr"], ["u1", "one", "", "un"], ["u2", "two", "zwei", "DEUX"]]


def layout_for(header):
    return resolve_tabular_layout(header, len(header), TabularImportOptions(), "en", None, "csv")


@pytest.mark.parametrize(
    "header, document_locale, requested, expected",
    [
        (["source", "de-DE", "fr-FR"], None, "de_DE", (("de_DE", 1),)),
        (["source", "de-DE", "fr-FR"], None, "de", (("de", 1),)),
        (["source", "de-DE", "fr-FR"], None, "es", ()),
        (["source", "de-DE", "fr-FR"], None, "de-AT", (("de-AT", 1),)),
        (["source", "de-DE", "de-CH"], None, "de-AT", ()),
        (["source", "pt-BR", "pt-PT"], None, "pt", ()),
        (["source", "pt-BR", "pt-PT", "target"], None, "pt", (("pt", 3),)),
        (["source", "target"], None, "es", (("es", 1),)),
        (["source", "de", "fr"], "it", None, (("de", 1), ("fr", 2))),
        (["source", "de", "fr"], "fr", None, (("fr", 2),)),
        (["source", "target"], None, None, ((None, 1),)),
        (["source", "de"], None, "", ()),
        (["source", "target"], None, "", (("", 1),)),
    ],
)
def test_target_column_choice(header, document_locale, requested, expected):
    layout = layout_for(header)
    document = doc({}, target_locale=document_locale)
    assert _target_columns_for_layout(document, layout, requested) == expected


def test_base_language_and_column_lookup():
    assert [_base_language(x) for x in ("pt_BR", "PT-br", "zh_Hant_TW", "")] == ["pt", "pt", "zh", ""]
    layout = layout_for(["source", "de-DE", "fr-FR"])
    assert (_find_target_column(layout, "fr"), _find_target_column(layout, "it")) == (2, -1)
    assert list(_prepend_row(["a"], iter([["b"], ["c"], ["d"]]))) == [["a"], ["b"], ["c"], ["d"]]


def test_row_targets_replace_pad_and_keep():
    document = doc({"u": Data(source="s", target="T"), "empty": Data(source="s", target=""),
                    "none": Data(source="s")}.items())
    columns = ((None, 4),)
    with _UnitProvider(document, resolve_placeholders=True) as provider:
        row = ["a", "b"]
        _replace_row_targets(row, provider, document, "u", columns)
        assert row == ["a", "b", "", "", "T"]
        for unit_id, expected in (("empty", ["a", "", "", "", ""]), ("none", ["a"]), ("missing", ["a"])):
            row = ["a"]
            _replace_row_targets(row, provider, document, unit_id, columns)
            assert row == expected


def test_streaming_document_in_another_order_still_fills_every_row(tmp_path):
    lines = ["source,target"] + [f"s{i}," for i in range(40)]
    original = write(tmp_path, "\n".join(lines) + "\n")
    order = list(range(39, -1, -1))  # the stream holds the units in the reverse of the file's order
    items = ((f"csv:{i}", Data(source=f"s{i}", target=f"t{i}")) for i in order)
    document = StreamingStructure(source_locale="en", target_locale="de", items=items)
    out = tmp_path / "out.csv"
    regen_csv(document, original, out)
    assert rows_of(out)[1:] == [[f"s{i}", f"t{i}"] for i in range(40)]


def test_placeholders_are_resolved_unless_asked_not_to(tmp_path):
    original = write(tmp_path, "source,target\n{0} files,\n")
    read = import_csv(str(original), "en", "de", progress=False)
    unit = read.data["csv:0"]
    assert unit.tags is not None  # the reader turned {0} into a code
    units = {"csv:0": Data(source=unit.source, target="{0} Dateien", tags=unit.tags)}
    out = tmp_path / "out.csv"
    regen_csv(doc(units.items()), original, out)
    assert rows_of(out)[1] == ["{0} files", "{0} Dateien"]


@pytest.mark.parametrize(
    "content, options, error, message",
    [
        (b"source,target\nok,\n\xff\xfe,\n", {}, UnicodeDecodeError, "CSV"),
        (b"source,target\n\"open,\n", {}, ValueError, "quoted field is never closed"),
        (b"\n", {"header_mode": "present"}, ValueError, "CSV header row is required but file is empty"),
        (b"source,target\n", {"header_mode": "sometimes"}, ValueError, "sometimes"),
        (b"source,target\n", {"id_column": "Q"}, ValueError, ""),
    ],
)
def test_failures_leave_the_output_as_it_was(tmp_path, content, options, error, message):
    original = tmp_path / "in.csv"
    original.write_bytes(content)
    out = tmp_path / "out.csv"
    out.write_bytes(b"before")
    with pytest.raises(error, match=message):
        regen_csv(doc({"csv:0": Data(source="s", target="t")}.items()), original, out, **options)
    assert out.read_bytes() == b"before"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv", "out.csv"]


@pytest.mark.parametrize(
    "options, expected",
    [
        ({"resolve_placeholders": 1}, "bool object expected; got int"),
        ({"target_locale": 5}, "str or None object expected; got int"),
        ({"include_header_as_data": None}, "bool object expected; got None"),
        ({"id_column": 0}, "str object expected; got int"),
    ],
)
def test_argument_types_are_checked_before_any_work(tmp_path, options, expected):
    out = tmp_path / "out.csv"
    with pytest.raises(TypeError, match=expected):
        regen_csv(doc({}.items()), tmp_path / "missing.csv", out, **options)
    with pytest.raises(TypeError, match=expected):
        regen_csv_async(doc({}.items()), tmp_path / "missing.csv", out, **options)
    with pytest.raises(TypeError, match="union"):
        regen_csv({}, tmp_path / "missing.csv", out)
    assert not out.exists()


def test_async_twin_writes_and_a_cancellation_leaves_the_output_untouched(tmp_path):
    rows = "".join(f"s{i},\n" for i in range(20000))
    original = write(tmp_path, "source,target\n" + rows)
    out = tmp_path / "out.csv"
    units = {f"csv:{i}": Data(source=f"s{i}", target=f"t{i}") for i in range(20000)}
    asyncio.run(regen_csv_async(doc(units.items()), original, out))
    assert rows_of(out)[-1] == ["s19999", "t19999"]

    out.write_bytes(b"before")
    event = threading.Event()

    def set_once_asked(document_items):
        for n, item in enumerate(document_items):
            if n == 5000:
                event.set()
            yield item

    from varnu.exporters._regen_tables import _regen_csv

    streaming = StreamingStructure(source_locale="en", target_locale="de", items=set_once_asked(units.items()))
    with pytest.raises(AsyncExportCancelled):
        _regen_csv(
            streaming, original, out, target_locale=None, source_locale="", header_mode="auto",
            include_header_as_data=False, source_column="auto", target_column="auto", target_columns=None,
            id_column="auto", status_column="auto", comment_column="auto", preserve_extra_columns=True,
            strict_language_headers=True, resolve_placeholders=True, cancellation=event,
        )
    assert out.read_bytes() == b"before"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv", "out.csv"]


def test_output_is_read_by_the_csv_module_exactly(tmp_path):
    # Every kind of cell the dialect must quote, written as replacements and read back whole.
    texts = ["a,b", 'q"q', "line\nfeed", "cr\rreturn", " spaced ", "", "ünï 😀"]
    original = write(tmp_path, "source,target\n" + "".join(f"s{i},\n" for i in range(len(texts))))
    out = tmp_path / "out.csv"
    regen_csv(doc((f"csv:{i}", Data(source=f"s{i}", target=t)) for i, t in enumerate(texts)), original, out)
    got = list(csv.reader(io.StringIO(out.read_bytes().decode("utf-8"), newline="")))
    assert got == [["source", "target"]] + [[f"s{i}", t] for i, t in enumerate(texts)]


def test_a_unit_s_own_target_fills_only_the_document_s_locale(tmp_path):
    original = write(tmp_path, "id,en,de,fr\nu1,one,alt,ancien\n")
    units = {"u1": Data(source="one", target="eins")}
    out = tmp_path / "out.csv"
    regen_csv(doc(units.items(), target_locale="de"), original, out, source_locale="en")
    assert rows_of(out)[1] == ["u1", "one", "eins", "ancien"]
    # Asked for French, the German text is no French translation: the column keeps its text.
    regen_csv(doc(units.items(), target_locale="de"), original, out, source_locale="en", target_locale="fr")
    assert rows_of(out)[1] == ["u1", "one", "alt", "ancien"]


def test_cancelling_the_awaiting_task_stops_the_pass(tmp_path):
    count = 400_000
    original = write(tmp_path, "source,target\n" + "".join(f"s{i},\n" for i in range(count)))
    out = tmp_path / "out.csv"
    out.write_bytes(b"before")
    document = doc((f"csv:{i}", Data(source=f"s{i}", target=f"t{i}")) for i in range(count))

    async def run():
        task = asyncio.ensure_future(regen_csv_async(document, original, out))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())
    assert out.read_bytes() == b"before"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv", "out.csv"]


def test_regenerating_in_place_replaces_the_original(tmp_path):
    original = write(tmp_path, "source,target\na,\n", name="t.csv")
    regen_csv(doc({"csv:0": Data(source="a", target="A")}.items()), original, original)
    assert original.read_bytes() == b"source,target\r\na,A\r\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["t.csv"]
