"""The client side of a translation-memory load: the native COPY rows of a built document
against the Python serialisation of the same units into the same rows.

No server is involved; both roads make every unit's unit, tag, part and comment rows, batch by
batch as a load draws them. Half the units carry inline codes, a comment and a context, the
rest are plain; a tenth hold placeholders.
"""

import functools

from common import best_of, report

from varnu.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Origin,
    Tags,
    TextPart,
)
from varnu.data.tag_types import TieData, TieType
from varnu.db.operations import (
    _RECORD_KINDS,
    _child_copy_rows,
    _comment_copy_row,
    _iter_load_batches,
    _NativeCopyRows,
    _part_copy_row,
    _python_copy_rows,
    _tag_copy_row,
    _unit_copy_rows,
)
from varnu.db.models import CommentInsertRow, PartInsertRow, TagInsertRow
from varnu.db.serialization import _load_units, _serialize_unit

COUNT = 100_000
BATCH = 5000


def _document():
    units = {}
    for index in range(COUNT):
        source = f"Open the file number {index} now" if index % 10 else f"Open %s in {{dir}} {index}"
        if index % 2:
            units[f"u{index}"] = Data(source, f"Öffne Datei {index}")
            continue
        tie = TieData("1", TieType.B_OPEN, original_text="<b>")
        units[f"u{index}"] = Data(
            source, f"Öffne\tDatei {index}",
            tags=Tags(source_tag_map={"1": tie}, target_tag_map={"1": tie},
                      source_parts=[TextPart("Open "), CodePart("1")],
                      target_parts=[CodePart("1"), TextPart("Öffne")]),
            comments=[Comment("checked", origin=Origin(project="web"))],
            previous_context=AdjacentContext(source=f"before {index}"))
    return BaseStructure("en", "de", units)


def _native(document):
    rows = _NativeCopyRows(_load_units(document), "en", "", "", True,
                           functools.partial(_python_copy_rows, "en", "", "", True),
                           _RECORD_KINDS)
    while rows.next_batch(BATCH, 1 << 24) is not None:
        pass


def _python(document):
    serialized = (_serialize_unit(key, data, "en", locale, "", "")
                  for key, data, locale in _load_units(document))
    for batch in _iter_load_batches(serialized, batch_size=BATCH, max_batch_bytes=1 << 24):
        "".join(_unit_copy_rows(batch)).encode()
        for field, kind, encode in (("tags", TagInsertRow, _tag_copy_row),
                                    ("parts", PartInsertRow, _part_copy_row),
                                    ("comments", CommentInsertRow, _comment_copy_row)):
            "".join(_child_copy_rows(batch, field, kind, encode, False)).encode()


def main():
    document = _document()
    native = best_of(lambda: _native(document), repeat=3)
    python = best_of(lambda: _python(document), repeat=3)
    report(f"COPY rows of {COUNT} units, units/s: native vs the Python serialisation",
           COUNT / native, COUNT / python, unit=" units/s", higher_is_better=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
