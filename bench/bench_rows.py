"""Row projection of a streaming document against a plain loop that builds the same rows.

The row sequence checks its arguments once, at its entry point, and each unit's values as it
reads them; the baseline builds equal dictionaries from the same units with no checks at all.
"""

from common import best_of, report

from varnu.data.dict_projection import iter_structure_rows, normalize_fields
from varnu.data.interchange_types import StringMode
from varnu.data.structure import Data, StreamingStructure, TargetData

COUNT = 50_000
FIELDS = ["unit_id", "source", "target", "target_locale", "status"]


def main():
    units = [
        ("u%d" % i, Data("s%d" % i, targets={"de-DE": TargetData(text="t"), "fr": TargetData(text="f")}))
        for i in range(COUNT)
    ]
    fields = normalize_fields(FIELDS)

    def projected():
        document = StreamingStructure("en", None, iter(units), ("de-DE", "fr"))
        return list(iter_structure_rows(document, fields=fields, strings=StringMode.SANITIZED))

    def plain():
        rows = []
        for unit_id, data in units:
            for locale, target in data.targets.items():
                rows.append({
                    "unit_id": unit_id, "source": data.source, "target": target.text,
                    "target_locale": locale, "status": data.status.value,
                })
        return rows

    assert projected() == plain()
    report(
        "rows of %d units with two targets vs a plain loop" % COUNT,
        best_of(projected, 3),
        best_of(plain, 3),
    )


if __name__ == "__main__":
    main()
