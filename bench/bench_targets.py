"""Collecting a document's target locales when a file brings very many of them.

The locales of every unit are collected before their number is checked against the split's
limit, so a file with one distinct locale per unit must cost a single pass, not a pass per
locale. The baseline is a plain ordered de-duplication of the same locales without any checks.
"""

from common import best_of, report

from varnu.data import targets
from varnu.data.structure import BaseStructure, Data, TargetData

COUNT = 100_000
TARGET_RATIO = 10.0


def main():
    units = {
        "u%d" % index: Data("source", targets={"x-%d" % index: TargetData(text="t")})
        for index in range(COUNT)
    }
    document = BaseStructure("en", None, units)

    def collect():
        targets._document_target_locales(document)

    def baseline():
        tuple(dict.fromkeys(locale for unit in units.values() for locale in unit.targets))

    measured = best_of(collect, 3)
    plain = best_of(baseline, 3)
    report("target locales of %d units with distinct locales" % COUNT, measured, plain, target=TARGET_RATIO)


if __name__ == "__main__":
    main()
