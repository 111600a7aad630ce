"""The CSV exporter: bytes equal to the host's csv writer, read back by it and by varnu's reader,
cancellation and clean-up."""

import asyncio
import csv
import inspect
import io

import pytest

from varnu.data.structure import BaseStructure, Comment, Data, StreamingStructure, TargetData, TranslationStatus
from varnu.exporters.csv import _export_csv, export_csv, export_csv_async
from varnu.importers import import_csv
from varnu.io.atomic import AsyncExportCancelled
from varnu.tabular import build_export_options, export_fieldnames, export_record

from endless_export import cancel_endless_export

TEXTS = [
    "plain", "", "comma, here", 'quote " inside', '"', "line\nfeed", "carriage\rreturn", "crlf\r\nend",
    " leading and trailing ", "tab\there", "ünïcödé 😀", "semi;colon", "back\\slash", "\x00nul\x1fcontrol",
]


def whole(units, **header):
    header.setdefault("target_locale", "de")
    return BaseStructure(source_locale="en", data=dict(units), **header)


def sample_units():
    units = []
    for i, text in enumerate(TEXTS):
        units.append((f"u{i}", Data(
            source=text, target=TEXTS[-1 - i] or None,
            status=list(TranslationStatus)[i % 7],
            comments=[Comment(context=text), Comment(context=""), Comment(context="x")],
        )))
    return units


def expected_bytes(document, **options):
    """What the host's csv writer gives for the same records."""
    export_options = build_export_options(**options)
    names = export_fieldnames(document, export_options)
    out = io.StringIO(newline="")
    writer = csv.writer(out)
    if export_options.write_header:
        writer.writerow(names)
    for unit_id, unit in document.data.items():
        writer.writerow(list(export_record(document, unit_id, unit, names, export_options).values()))
    return out.getvalue().encode("utf-8")


@pytest.mark.parametrize(
    "document, options",
    [
        (whole(sample_units()), {}),
        (whole(sample_units()), dict(write_header=False, header_style="locale")),
        (whole([("a", Data(""))]), dict(column_order=("source",))),
        (whole([("a", Data("")), ("b", Data("x"))]), dict(column_order=("target",), write_header=False)),
        (whole(sample_units(), target_locale=None, target_locales=("de", "fr")), {}),
        (whole([]), {}),
    ],
    ids=["default", "no-header-locale", "one-empty-column", "one-column-no-header", "two-locales", "no-units"],
)
def test_bytes_equal_the_host_csv_writer(tmp_path, document, options):
    target = tmp_path / "out.csv"
    export_csv(document, target, **options)
    assert target.read_bytes() == expected_bytes(document, **options)


def test_record_ends_and_line_feeds_and_the_single_empty_field(tmp_path):
    target = tmp_path / "out.csv"
    export_csv(whole([("a", Data("x\ny"))]), target, column_order=("source",))
    assert target.read_bytes() == b'source\r\n"x\ny"\r\n'
    export_csv(whole([("a", Data(""))]), target, column_order=("source",), write_header=False)
    assert target.read_bytes() == b'""\r\n'
    export_csv(whole([]), target, write_header=False)
    assert target.read_bytes() == b""


def test_read_back_by_the_host_csv_module_and_by_varnu(tmp_path):
    units = [(k, u) for k, u in sample_units() if "\x00" not in u.source and "\x00" not in (u.target or "")]
    document = whole(units)
    target = tmp_path / "out.csv"
    export_csv(document, target)
    with open(target, newline="", encoding="utf-8") as stream:
        rows = list(csv.reader(stream))
    assert rows[0] == ["id", "source", "target", "status", "comment"]
    assert [row[:3] for row in rows[1:]] == [[k, u.source, u.target or ""] for k, u in units]
    back = import_csv(str(target), "en", "de", progress=False)
    assert list(back.data) == [k for k, _ in units]
    for unit_id, unit in units:
        assert back.data[unit_id].source == unit.source
        assert (back.data[unit_id].target or "") == (unit.target or "")


def test_per_locale_targets_and_statuses_reach_their_columns(tmp_path):
    unit = Data("s", targets={"de": TargetData("d", TranslationStatus.UNKNOWN),
                              "fr": TargetData("f", TranslationStatus.REVIEWED)})
    target = tmp_path / "out.csv"
    export_csv(whole([("a", unit)], target_locale=None, target_locales=("de", "fr")), target)
    assert target.read_bytes() == b"id,source,target_de,target_fr,status,comment\r\na,s,d,f,reviewed,\r\n"


class Flag:
    def __init__(self, value=False):
        self.value = value

    def is_set(self):
        return self.value


def streaming(units, closed):
    def items():
        try:
            yield from units
        finally:
            closed.append(True)
    return StreamingStructure(source_locale="en", target_locale="de", items=items())


OPTIONS = dict(header_style="generic", write_header=True, source_column_name="", target_column_name="",
               include_id=True, include_status=True, include_comment=True, include_target=True,
               column_order=(), resolve_placeholders=True)


@pytest.mark.parametrize("units", [[], [("a", Data("a")), ("b", Data("b"))]])
def test_a_set_event_keeps_the_target_and_leaves_no_temporary_file(tmp_path, units):
    target = tmp_path / "out.csv"
    target.write_bytes(b"before")
    closed = []
    with pytest.raises(AsyncExportCancelled):
        _export_csv(streaming(units, closed), target, cancellation=Flag(True), **OPTIONS)
    assert target.read_bytes() == b"before"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.csv"]


def test_a_failing_unit_removes_the_temporary_file_and_closes_the_source(tmp_path):
    target = tmp_path / "deep" / "out.csv"
    closed = []
    with pytest.raises(TypeError):
        export_csv(streaming([("a", Data("a")), ("b", Data("b")), ("c", "not a unit")], closed), target)
    assert closed == [True]
    assert list((tmp_path / "deep").iterdir()) == []


def _native_calls(body):
    """The names of the native functions ``body`` calls, in order (not those they call)."""
    import sys

    calls = []

    def profile(frame, event, arg):
        if event == "c_call":
            calls.append(arg.__name__)

    sys.setprofile(profile)
    try:
        body()
    finally:
        sys.setprofile(None)
    return calls


@pytest.mark.parametrize("document", [
    whole(sample_units()),
    lambda: streaming(sample_units(), []),
], ids=["whole", "streaming"])
def test_a_blocking_export_hands_the_units_to_the_writer_in_one_call(tmp_path, document):
    document = document() if callable(document) else document
    units = dict(document.data) if isinstance(document, BaseStructure) else None
    target = tmp_path / "out.csv"
    calls = _native_calls(lambda: export_csv(document, target))
    assert calls.count("write_all") == 1 and "write" not in calls
    if units is not None:
        assert target.read_bytes() == expected_bytes(whole(units.items()))
    assert len(import_csv(str(target)).data) == len(TEXTS)


@pytest.mark.parametrize("options", [dict(write_header=1), dict(column_order=["id"]), dict(resolve_placeholders=None)])
def test_argument_types_are_refused_by_the_call(tmp_path, options):
    with pytest.raises(TypeError, match="object expected; got"):
        export_csv(whole([]), tmp_path / "x.csv", **options)
    with pytest.raises(TypeError, match="object expected; got"):
        export_csv_async(whole([]), tmp_path / "x.csv", **options)
    assert list(tmp_path.iterdir()) == []


def test_async_twin_writes_and_cancels(tmp_path):
    assert inspect.iscoroutinefunction(export_csv_async)
    target = tmp_path / "out.csv"
    asyncio.run(export_csv_async(whole([("a", Data("x"))]), target))
    assert target.read_bytes() == expected_bytes(whole([("a", Data("x"))]))

    cancel_endless_export(export_csv_async, target)
    assert target.read_bytes() == expected_bytes(whole([("a", Data("x"))]))
    assert [p.name for p in tmp_path.iterdir()] == ["out.csv"]
