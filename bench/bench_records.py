"""Cost of the checked unit record against a plain slotted dataclass that checks nothing.

Both sides build 1,000,000 units with source, target and status given and read those three
fields back. The plain class has the same fields and defaults (fresh containers and a fresh
metadata record included), so the ratio is the price of the kind checks.
"""

from dataclasses import dataclass, field
from typing import Any, Optional

from common import best_of, report

from varnu.data.structure import Data, TranslationStatus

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
    # Alternate the two sides so that a busy machine slows both alike.
    checked_run, plain_run = build_and_read(Data), build_and_read(PlainData)
    checked = plain = float("inf")
    for _ in range(ROUNDS):
        checked = min(checked, best_of(checked_run, repeat=1))
        plain = min(plain, best_of(plain_run, repeat=1))
    report(
        f"build {COUNT:,} Data records and read source, target, status",
        checked,
        plain,
        target=TARGET_RATIO,
    )


if __name__ == "__main__":
    main()
