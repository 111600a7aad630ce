"""Cost of the checked unit record against a plain slotted dataclass that checks nothing.

Both sides build 1,000,000 units with source, target and status given and read those three
fields back. The plain class has the same fields and defaults (fresh containers and a fresh
metadata record included), so the ratio is the price of the kind checks.
"""

import dataclasses
from dataclasses import dataclass, field
from typing import Any, Optional

from common import best_of, report

from varnu import _records
from varnu.data.structure import Data, Meta, TranslationStatus

COUNT = 1_000_000
TARGET_RATIO = 2.0
ROUNDS = 7


@dataclass(slots=True)
class PlainMeta:
    usage_count: Optional[int] = None
    last_used: Optional[str] = None
    first_used: Optional[str] = None
    created: Optional[str] = None
    updated: Optional[str] = None
    max_length: Optional[int] = None
    min_length: Optional[int] = None
    extensions: dict = field(default_factory=dict)


@dataclass(slots=True)
class PlainData:
    source: str
    target: Optional[str] = None
    targets: dict = field(default_factory=dict)
    plural: Any = None
    tags: Any = None
    meta: PlainMeta = field(default_factory=PlainMeta)
    status: TranslationStatus = TranslationStatus.UNKNOWN
    comments: list = field(default_factory=list)
    previous_context: Any = None
    next_context: Any = None
    extensions: dict = field(default_factory=dict)


def python_built(cls, replacements):
    """``cls`` again, built with the Python constructor and checks (the fallback path)."""
    namespace = {"__annotations__": {}, "__qualname__": cls.__qualname__}
    for item in dataclasses.fields(cls):
        check = _records.field_check(item)
        kind = replacements.get(check.kind, check.kind)
        namespace["__annotations__"][item.name] = item.type
        if item.default_factory is not dataclasses.MISSING:
            default = {"fresh": replacements.get(item.default_factory, item.default_factory)}
        else:
            default = {"default": item.default}
        namespace[item.name] = _records.checked(kind, nullable=check.nullable, **default)
    return _records.record(type(cls.__name__, (), namespace), native=False)


def build_and_read(cls):
    status = TranslationStatus.TRANSLATED
    sources = [f"source {index}" for index in range(1000)]
    targets = [f"target {index}" for index in range(1000)]

    def run():
        for _ in range(COUNT // 1000):
            for source, target in zip(sources, targets):
                unit = cls(source=source, target=target, status=status)
                unit.source
                unit.target
                unit.status

    return run


def main():
    python_meta = python_built(Meta, {})
    python_data = python_built(Data, {Meta: python_meta})
    runs = {
        "checked": build_and_read(Data),
        "python": build_and_read(python_data),
        "plain": build_and_read(PlainData),
    }
    # Alternate the sides so that a busy machine slows them alike.
    best = dict.fromkeys(runs, float("inf"))
    for _ in range(ROUNDS):
        for name, run in runs.items():
            best[name] = min(best[name], best_of(run, repeat=1))
    report(
        f"build {COUNT:,} Data records and read source, target, status",
        best["checked"],
        best["plain"],
        target=TARGET_RATIO,
    )
    if Data in _records._NATIVE_CLASSES:
        report("the same with the Python fallback path", best["python"], best["plain"])


if __name__ == "__main__":
    main()
