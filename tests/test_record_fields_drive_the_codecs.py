"""A field added to a record declaration is written and read by every codec with no other edit.

Each case runs in a fresh interpreter that declares a scratch copy of the unit record with the
added fields and puts it in place of the model's own before any codec has loaded the model.
"""

import subprocess
import sys
import textwrap

import pytest

from paths import PYTHON_DIR

SCRATCH_MODEL = '''
import dataclasses
import json
import sys
from typing import Optional

from varnu._records import INT, LIST, STR, checked, field_check, record
import varnu.data.structure as structure

assert "varnu.io.json" not in sys.modules and "varnu._interchange_native" not in sys.modules


@record
class Review:
    """A scratch record."""

    by: str = checked(STR)
    score: int = checked(INT, default=0)


def with_fields(cls, added, after):
    """A copy of the record class ``cls`` with the ``added`` fields placed after ``after``."""
    annotations, namespace = {}, {}
    for field in dataclasses.fields(cls):
        check = field_check(field)
        annotations[field.name] = field.type
        fresh = None if field.default_factory is dataclasses.MISSING else field.default_factory
        namespace[field.name] = checked(
            check.kind, nullable=check.nullable, default=field.default, fresh=fresh
        )
        if field.name == after:
            for name, (annotation, declared) in added.items():
                annotations[name] = annotation
                namespace[name] = declared
    namespace["__annotations__"] = annotations
    namespace["__doc__"] = cls.__doc__
    namespace["__qualname__"] = cls.__qualname__
    namespace["__module__"] = cls.__module__
    return record(type(cls.__name__, (), namespace))


def json_value(value):
    if dataclasses.is_dataclass(value):
        return {f.name: json_value(getattr(value, f.name)) for f in dataclasses.fields(value)}
    if isinstance(value, (list, tuple)):
        return [json_value(item) for item in value]
    if isinstance(value, dict):
        return {key: json_value(item) for key, item in value.items()}
    return getattr(value, "value", value)
'''

ROUND_TRIPS = '''
structure.Data = Data = with_fields(structure.Data, ADDED, AFTER)

from varnu._interchange_native import VarnuReader
from varnu._native import VarnuWriter
from varnu.data.structure import BaseStructure, Meta, TargetData, TranslationStatus
from varnu.io import load_varnu_json_bytes

units = {
    "set": Data(
        source="s", target="t", targets={"de": TargetData("d")}, meta=Meta(usage_count=1), **VALUES
    ),
    "defaults": Data(source="s"),
}
writer = VarnuWriter(sys.argv[1], "en", "de", ("de",), "0.1", "", "", None, None, (), {})
for unit_id, unit in units.items():
    writer.write(unit_id, unit)
writer.close()
reader = VarnuReader(sys.argv[1])
assert dict(reader.read_batch()) == units, reader
reader.close()

document = {"source_locale": "en", "data": {unit_id: json_value(unit) for unit_id, unit in units.items()}}
loaded = load_varnu_json_bytes(json.dumps(document).encode())
assert loaded.data == units, loaded.data
# A document that leaves the new members out gets their defaults.
bare = {"source_locale": "en", "data": {"defaults": {"source": "s"}}}
assert load_varnu_json_bytes(json.dumps(bare).encode()).data == {"defaults": Data(source="s")}
print("ok")
'''

CASES = {
    "text at the end": (
        '{"reviewer": (Optional[str], checked(STR, nullable=True, default=None))}',
        '"extensions"',
        '{"reviewer": "ana"}',
    ),
    "number and record in the middle": (
        '{"weight": (int, checked(INT, default=0)),'
        ' "review": (Optional[Review], checked(Review, nullable=True, default=None))}',
        '"meta"',
        '{"weight": 3, "review": Review("ana", 5)}',
    ),
    "list of records after the source": (
        '{"reviews": (list[Review], checked(LIST, fresh=list))}',
        '"source"',
        '{"reviews": [Review("ana"), Review("bo", 2)]}',
    ),
}


@pytest.mark.parametrize("added, after, values", CASES.values(), ids=list(CASES))
def test_an_added_field_round_trips_through_the_line_format_and_the_json_document(
    tmp_path, added, after, values
):
    code = (
        textwrap.dedent(SCRATCH_MODEL)
        + f"ADDED = {added}\nAFTER = {after}\nVALUES = {values}\n"
        + textwrap.dedent(ROUND_TRIPS)
    )
    done = subprocess.run(
        [sys.executable, "-c", code, str(tmp_path / "a.varnu")],
        capture_output=True, text=True, cwd=PYTHON_DIR,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
