"""Real catalogues that no one here wrote: the machine's gettext .mo files, turned into PO by
msgunfmt at test time, read entry by entry and compared with polib as an independent reader; and
every one of them that msgfmt -c accepts read on every road."""

import glob
import multiprocessing
import os
import shutil
import subprocess
from concurrent.futures import ProcessPoolExecutor

import pytest

from po_roads import catalogue_problem
from real_files import po_text, sample_mo_files
from varnu.parsers.po import PoExtractor
from varnu.parsers.po.extraction import PoImportMode
from varnu.parsers.po.stream import iter_po_entries, metadata_from_header

polib = pytest.importorskip("polib")

SAMPLE = 60


# Some catalogues as they are, some with every entry made fuzzy, some with every entry obsolete,
# so flags and obsolete entries are compared too.
_MARKS = [[], ["msgattrib", "--set-fuzzy"], ["msgattrib", "--set-obsolete"]]


@pytest.fixture(scope="module")
def catalogues(tmp_path_factory):
    if shutil.which("msgattrib") is None:
        pytest.fail("gettext's tools are needed (scripts/deps installs gettext)")
    files = sample_mo_files(SAMPLE)
    if not files:
        pytest.skip("no gettext catalogue installed under /usr/share/locale")
    directory = tmp_path_factory.mktemp("catalogues")
    paths = []
    for n, mo in enumerate(files):
        po = po_text(mo)
        mark = _MARKS[n % len(_MARKS)]
        if mark:
            po = subprocess.run(mark, input=po, capture_output=True, check=True).stdout
        path = directory / f"{n}.po"
        path.write_bytes(po)
        paths.append(str(path))
    return paths


# polib decodes only the escapes of backslash, quote, tab, CR and LF and leaves the others as
# written; our texts are put in that form before they are compared.
_POLIB_UNDECODED = str.maketrans({"\a": "\\a", "\b": "\\b", "\v": "\\v", "\f": "\\f"})


def _p(text):
    return None if text is None else text.translate(_POLIB_UNDECODED)


def _ours(entry):
    return (
        _p(entry.msgctxt),
        _p(entry.msgid),
        _p(entry.msgid_plural),
        _p(entry.msgstr),
        {k: _p(v) for k, v in entry.msgstr_plural.items()},
        list(entry.flags),
        bool(entry.obsolete),
    )


def _polib(entry):
    return (
        entry.msgctxt,
        entry.msgid,
        entry.msgid_plural,
        entry.msgstr,
        {int(k): v for k, v in entry.msgstr_plural.items()},
        list(entry.flags),
        bool(entry.obsolete),
    )


def test_entries_match_polib(catalogues):
    compared = 0
    for path in catalogues:
        reference = polib.pofile(path)
        records = list(iter_po_entries(path))
        if records and records[0].msgid == "":
            header = records.pop(0)
            # polib keeps a line end that closes the last field; the fields are compared stripped.
            assert metadata_from_header(header) == {k: v.strip() for k, v in reference.metadata.items()}, path
        ours = sorted((_ours(e) for e in records), key=repr)
        theirs = sorted((_polib(e) for e in reference), key=repr)
        assert ours == theirs, path
        compared += len(ours)
    assert compared > 1000


def _has_undecoded_escapes(path):
    return any(
        any(c in text for c in "\a\b\f\v" for text in (e.msgid, e.msgstr, *e.msgstr_plural.values()))
        for e in iter_po_entries(path)
    )


def test_units_follow_the_entries(catalogues):
    # The catalogues whose texts polib leaves partly undecoded are taken too, whichever they are
    # on this machine, so the comparison is seen to decode the reference's way.
    for path in catalogues[:12] + [p for p in catalogues[12:] if _has_undecoded_escapes(p)]:
        reference = polib.pofile(path)
        live = [e for e in reference if not e.obsolete]
        forms = sum(max(1, len([k for k in e.msgstr_plural if int(k) != 0]) + 1) if e.msgid_plural else 1 for e in live)
        items = list(PoExtractor(path, "en", None, PoImportMode.GETTEXT)._extract())
        assert len(items) == forms, path
        assert len({unit_id for unit_id, _ in items}) == len(items)
        by_index = {}
        for _, data in items:
            by_index.setdefault(data.extensions["po_entry_index"], data)
        for index, entry in enumerate(live):
            data = by_index[str(index)]
            assert _p(data.source) == entry.msgid
            translation = entry.msgstr_plural.get(0, "") if entry.msgid_plural else entry.msgstr
            assert _p(data.target) == (translation or None)


def test_every_catalogue_msgfmt_accepts_reads_on_every_road():
    # Every installed catalogue, as msgunfmt gives it (in its own charset), read in worker
    # processes: the whole set takes minutes of processor time.
    if any(shutil.which(tool) is None for tool in ("msgunfmt", "msgfmt", "msgconv")):
        pytest.fail("gettext's tools are needed (scripts/deps installs gettext)")
    files = sorted(glob.glob("/usr/share/locale/*/LC_MESSAGES/*.mo"))
    if not files:
        pytest.skip("no gettext catalogue installed under /usr/share/locale")
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(min(8, os.cpu_count() or 1), mp_context=context) as pool:
        verdicts = dict(zip(files, pool.map(catalogue_problem, files, chunksize=8)))
    failed = {mo: detail for mo, (verdict, detail) in verdicts.items() if verdict == "failed"}
    assert failed == {}
    assert sum(verdict != "rejected" for verdict, _ in verdicts.values()) > len(files) // 2


def test_previous_fields_of_entries_msgattrib_made_obsolete_read_as_live_ones(tmp_path):
    # msgmerge --previous records each fuzzy match's old msgid as "#|" lines; msgattrib then makes
    # those entries obsolete and writes the same fields as "#~|" lines.
    if any(shutil.which(tool) is None for tool in ("msgmerge", "msgattrib")):
        pytest.fail("gettext's tools are needed (scripts/deps installs gettext)")
    old = tmp_path / "old.po"
    for mo in sample_mo_files(12):
        old.write_bytes(po_text(mo))
        live = [e for e in polib.pofile(str(old)) if e.msgid and not e.obsolete]
        if len(live) >= 20:
            break
    else:
        pytest.skip("no installed catalogue with 20 entries")
    template = polib.POFile()
    template.metadata = {"Content-Type": "text/plain; charset=UTF-8"}
    for entry in live[:60]:
        template.append(polib.POEntry(msgctxt=entry.msgctxt, msgid=entry.msgid + "!", msgstr=""))
    template.save(str(tmp_path / "new.pot"))
    merged, gone = tmp_path / "merged.po", tmp_path / "gone.po"
    subprocess.run(
        ["msgmerge", "-q", "--previous", "-o", str(merged), str(old), str(tmp_path / "new.pot")], check=True
    )
    subprocess.run(["msgattrib", "--only-fuzzy", "--set-obsolete", "-o", str(gone), str(merged)], check=True)
    assert "\n#~| msgid " in gone.read_text(encoding="utf-8")

    def previous(path, obsolete):
        # Each previous field's literals as written, joined: "#~|" lines are wrapped a column
        # narrower than "#|" lines.
        found = []
        for record in iter_po_entries(path):
            if record.previous and record.obsolete == obsolete:
                fields, key = {}, None
                for line in record.previous:
                    if not line.startswith('"'):
                        key, _, line = line.partition(" ")
                    fields[key] = fields.get(key, "") + line[1:-1]
                found.append((record.msgid, fields))
        return found

    expected = previous(merged, 0)
    assert expected
    assert previous(gone, 1) == expected
    # The whole file imports: obsolete entries give no unit, and nothing is refused.
    assert list(PoExtractor(str(gone), "en", None, PoImportMode.GETTEXT)._extract()) == []
