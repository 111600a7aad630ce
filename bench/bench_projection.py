"""The reader projection step per unit: batched native projection against the unit-by-unit route.

Every reader passes each of its units through `project_items`. Most units hold no placeholder
at all, so their cost is the price of the step itself. The baseline is the route every unit took
before batches: one call of `varnu.placeholders.project_data` per unit, measured in the same run.
The figures name the cost per unit, whose target for units without placeholders is 0.5 µs.
"""

from common import best_of, report

from varnu.data.structure import Data
from varnu.parsers import projection
from varnu.parsers.projection import project_items
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

COUNT = 200_000
OPTIONS = dict(include_tags=False, tag_syntax=TagSyntax.NATIVE, native_syntax=TagSyntax.HTML,
               unsupported_tags=UnsupportedTagPolicy.ERROR)


def _plain():
    return [(f"u{i}", Data(f"Plain text number {i}, nothing to project")) for i in range(COUNT)]


def _mixed():
    # One unit in eight carries placeholders, as in a typical catalogue of messages.
    return [
        (f"u{i}", Data(f"{i} files in %s, %d left" if i % 8 == 0 else f"Plain text number {i}"))
        for i in range(COUNT)
    ]


def _measure(units):
    def batched():
        for _ in project_items(units, **OPTIONS):
            pass

    def unit_by_unit():
        for _ in projection._one_by_one(iter(units), True, True, None):
            pass

    assert list(project_items(units[:500], **OPTIONS)) == list(
        projection._one_by_one(iter(units[:500]), True, True, None)
    )
    # Interleaved, best of each: a busy machine then slows both sides alike.
    measured = reference = float("inf")
    for _ in range(5):
        measured = min(measured, best_of(batched, repeat=1))
        reference = min(reference, best_of(unit_by_unit, repeat=1))
    return measured, reference


def main():
    measured, reference = _measure(_plain())
    report(
        f"project_items over {COUNT} units without placeholders, batched "
        f"({measured / COUNT * 1e6:.3f} µs per unit, target 0.5) against unit by unit "
        f"({reference / COUNT * 1e6:.3f} µs per unit)",
        measured,
        reference,
        target=0.25,
    )
    measured, reference = _measure(_mixed())
    report(
        f"project_items over {COUNT} units, one in eight with placeholders, batched against "
        "unit by unit",
        measured,
        reference,
        target=1.0,
    )


if __name__ == "__main__":
    main()
