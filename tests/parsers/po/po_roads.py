"""Every road a PO file is read by, each reading a whole file into comparable rows: the public
extractor of the registry, the three import roads and the asynchronous bridge; and the reading of
one installed catalogue on those roads, run in worker processes."""

import asyncio
import os
import re
import subprocess
import tempfile

from varnu import importers
from varnu.parsers.registry import extractors


def _rows(items):
    return [
        (unit_id, unit.source, unit.target, str(unit.status), unit.plural and unit.plural.category)
        for unit_id, unit in items
    ]


def _drain(bridge):
    async def run():
        async with bridge:
            return [item async for item in bridge]

    return asyncio.run(run())


ROADS = {
    "extractor": lambda path: _rows(extractors.po(path).extract()),
    "materialize": lambda path: _rows(importers.import_po(path, progress=False).data.items()),
    "batches": lambda path: _rows(importers.import_po(path, progress=True).data.items()),
    "stream": lambda path: _rows(importers.stream_po(path).items),
    "async": lambda path: _rows(_drain(importers.import_po_async(path))),
}


def read_on_every_road(path):
    """What each road gives for ``path``: its rows, or the type and text of its error."""
    outcomes = {}
    for name, road in ROADS.items():
        try:
            outcomes[name] = road(path)
        except Exception as error:  # the error is the outcome compared
            outcomes[name] = (type(error).__name__, str(error))
    return outcomes


# --- installed catalogues ---------------------------------------------------------------------

# The roads an installed catalogue is read on. The asynchronous bridge hands on the very items of
# the streaming road, so it is left out here: it would double the time and find nothing new.
CATALOGUE_ROADS = ("extractor", "materialize", "batches", "stream")

_DECLARED = re.compile(rb"charset=([-\w.:+]+)")
_NOT_UTF8 = re.compile(
    r"PO file is not valid UTF-8 at line \d+ of (.*) \(its header declares charset=(.*)\); "
    r"only UTF-8 PO files are read"
)


def _read_catalogue(path):
    """None when every road reads ``path`` alike without error, else what each road gave."""
    outcomes = {}
    for name in CATALOGUE_ROADS:
        try:
            outcomes[name] = ROADS[name](path)
        except Exception as error:  # the error is the outcome reported
            outcomes[name] = (type(error).__name__, str(error))
    first = outcomes[CATALOGUE_ROADS[0]]
    if isinstance(first, list) and all(outcome == first for outcome in outcomes.values()):
        return None
    return {name: outcome if isinstance(outcome, tuple) else "%d rows" % len(outcome)
            for name, outcome in outcomes.items()}


def catalogue_problem(mo):
    """Reads the PO text msgunfmt makes of ``mo`` on every road, when msgfmt -c accepts it.

    Returns (verdict, detail): "rejected" when msgfmt -c refuses the text; "read" when every road
    read it alike; "converted" when it is in another charset, every road refused it naming that
    charset and every road read its UTF-8 conversion alike; "failed" otherwise, with the detail.
    """
    with tempfile.TemporaryDirectory(prefix="varnu-catalogue-") as directory:
        path = os.path.join(directory, "catalogue.po")
        text = subprocess.run(["msgunfmt", mo], capture_output=True, check=True).stdout
        with open(path, "wb") as out:
            out.write(text)
        checked = subprocess.run(["msgfmt", "-c", "-o", os.devnull, path], capture_output=True)
        if checked.returncode != 0:
            return "rejected", None
        problem = _read_catalogue(path)
        if problem is None:
            return "read", None
        declared = _DECLARED.search(text[:65536])
        refusals = [_NOT_UTF8.fullmatch(outcome[1]) if isinstance(outcome, tuple) else None
                    for outcome in problem.values()]
        if declared is None or not all(
            match and match.group(1) == path and match.group(2) == declared.group(1).decode()
            for match in refusals
        ):
            return "failed", problem
        converted = subprocess.run(["msgconv", "-t", "UTF-8", path], capture_output=True, check=True).stdout
        with open(path, "wb") as out:
            out.write(converted)
        problem = _read_catalogue(path)
        return ("converted", None) if problem is None else ("failed", problem)
