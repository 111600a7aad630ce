"""The user's round trip on every regeneration road: a real file read with the default options,
every translation changed through the model a user edits (as plain text, or inside its codes),
the original regenerated and read back. Every new translation arrives, codes written with a
translation come back, and nothing outside the targets changes; the outputs are checked by
readers that did not write them (xmllint, lxml, msgfmt -c, polib, openpyxl).

The originals are the bundled examples and the machine's gettext catalogues (msgunfmt at test
time), the latter also written by varnu as XLIFF, TMX, CSV and XLSX first."""

import csv
import re
import shutil
import subprocess
from pathlib import Path

import openpyxl
import pytest

import varnu.parse
import varnu.parse.write
from varnu.data.structure import CodePart, TextPart
from varnu.exporters.regen import regen_csv, regen_po, regen_tmx, regen_xliff, regen_xlsx
from varnu.types.content import legacy_parts_match_text

from po_tools import fields, gettext_checked
from real_files import po_text, sample_mo_files
from xml_compare import assert_only_changed, local

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
MARK = "\u00bb"

ROADS = {
    "xliff": (varnu.parse.xliff, regen_xliff, varnu.parse.write.xliff),
    "tmx": (varnu.parse.tmx, regen_tmx, varnu.parse.write.tmx),
    "po": (varnu.parse.po, regen_po, None),
    "csv": (varnu.parse.csv, regen_csv, varnu.parse.write.csv),
    "xlsx": (varnu.parse.xlsx, regen_xlsx, varnu.parse.write.xlsx),
}


# ---- the edit -------------------------------------------------------------------------------


def marked(text):
    # After the leading line feeds, which msgfmt -c compares with the msgid's.
    lead = len(text) - len(text.lstrip("\n"))
    return text[:lead] + MARK + text[lead:]


def edited(text, source, parts, tag_map, codes):
    """The new translation of a target: marked, and with ``codes`` marked inside its parts (in
    place) when they spell it, so that the codes go with it."""
    if not text:
        return marked(source)
    new = marked(text)
    if codes and parts and legacy_parts_match_text(text, parts, tag_map):
        lead = len(text) - len(text.lstrip("\n"))
        first = parts[0]
        if type(first) is TextPart and first.value.startswith("\n" * lead):
            parts[0] = TextPart(first.value[:lead] + MARK + first.value[lead:])
        elif not lead:
            parts.insert(0, TextPart(MARK))
        assert legacy_parts_match_text(new, parts, tag_map)
    return new


def edit_every_translation(document, codes):
    for unit in document.data.values():
        if unit.targets:
            for target in unit.targets.values():
                tags = target.tags
                target.text = edited(target.text, unit.source, tags and tags.parts, tags and tags.tag_map, codes)
        else:
            tags = unit.tags
            unit.target = edited(unit.target, unit.source, tags and tags.target_parts,
                                 tags and tags.target_tag_map, codes)


def translations(document):
    """Each unit's translations by locale ("" for its own target)."""
    return {
        unit_id: {"": unit.target, **{locale: t.text for locale, t in unit.targets.items()}}
        for unit_id, unit in document.data.items()
    }


def codes(document):
    """The codes of each translation that carries some, in their order, as (name, text)."""
    def named(parts, tag_map):
        return [(tag_map[p.ref].original_name, tag_map[p.ref].original_text)
                for p in parts if type(p) is CodePart and p.ref in tag_map]

    found = {}
    for unit_id, unit in document.data.items():
        if unit.tags is not None and unit.tags.target_parts:
            found[(unit_id, "")] = named(unit.tags.target_parts, unit.tags.target_tag_map)
        for locale, target in unit.targets.items():
            if target.tags is not None and target.tags.parts:
                found[(unit_id, locale)] = named(target.tags.parts, target.tags.tag_map)
    return {key: value for key, value in found.items() if value}


# ---- what must not change ---------------------------------------------------------------------


def rows(kind, path):
    if kind == "csv":
        with open(path, newline="", encoding="utf-8-sig") as f:
            return [list(row) for row in csv.reader(f)]
    return [["" if c is None else str(c) for c in row] for row in openpyxl.load_workbook(path).active.values]


def assert_only_targets_changed(kind, original, out):
    if kind in ("xliff", "tmx"):
        result = subprocess.run(["xmllint", "--noout", str(out)], capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        assert_only_changed(original, out, lambda e: local(e) in ("seg", "target"))
    elif kind == "po":
        before, after = gettext_checked(original), gettext_checked(out)
        assert before.metadata == after.metadata
        kept = [fields(e)[:3] + fields(e)[5:] for e in before]
        assert [fields(e)[:3] + fields(e)[5:] for e in after] == kept
    else:
        before, after = rows(kind, original), rows(kind, out)
        assert len(before) == len(after)
        header = before[0]
        changed = {i for old, new in zip(before, after) for i in range(max(len(old), len(new)))
                   if (old[i:i + 1] or [""]) != (new[i:i + 1] or [""])}
        # Only the target column: its header names neither the id, the source nor another field.
        assert len(changed) <= 1, changed
        assert not changed & {i for i, name in enumerate(header) if name in ("id", "source", "status", "comment")}


# ---- the originals ------------------------------------------------------------------------------


def example_originals():
    return [
        pytest.param("xliff", EXAMPLES / "catalog.xlf", id="catalog.xlf"),
        pytest.param("tmx", EXAMPLES / "memory.tmx", id="memory.tmx"),
        pytest.param("po", EXAMPLES / "messages.po", id="messages.po"),
        pytest.param("csv", EXAMPLES / "glossary.csv", id="glossary.csv"),
    ]


def catalogue_language(mo):
    language = Path(mo).parts[-3]
    return None if not re.fullmatch(r"[a-z]{2,3}(_[A-Z]{2})?", language) else language.replace("_", "-")


def installed_catalogues():
    """A few catalogues spread over the installed ones, and a few whose entries hold C format
    directives (placeholders, which the default read projects into codes)."""
    if shutil.which("msgunfmt") is None:
        pytest.fail("gettext's msgunfmt is needed (scripts/deps installs gettext)")
    spread, formatted = [], []
    for mo in sample_mo_files(60):
        if not catalogue_language(mo) or Path(mo).stat().st_size > 60000:
            continue
        text = po_text(mo)
        # Some installed catalogues have no header gettext accepts: they prove nothing here.
        checked = subprocess.run(["msgfmt", "-c", "-o", "/dev/null", "-"], input=text, capture_output=True)
        if checked.returncode != 0 or text.count(b"\nmsgid ") < 2:
            continue
        if len(spread) < 2:
            spread.append(mo)
        elif len(formatted) < 2 and b"%s" in text:
            formatted.append(mo)
    return spread + formatted


def catalogue_original(tmp_path, kind, mo, index):
    """An installed catalogue as a PO file, or written by varnu in another format."""
    po = tmp_path / f"cat{index}.po"
    po.write_bytes(po_text(mo))
    if kind == "po":
        return po
    document = varnu.parse.po(str(po), "en", catalogue_language(mo), progress=False)
    original = tmp_path / f"cat{index}.{kind}"
    ROADS[kind][2](document, original)
    return original


def round_trip(tmp_path, kind, original, with_codes):
    read, regen, _ = ROADS[kind]
    document = read(str(original))
    edit_every_translation(document, with_codes)
    out = tmp_path / ("out-" + original.name)
    regen(document, original, out)
    assert_only_targets_changed(kind, original, out)
    back = read(str(out))
    assert translations(back) == translations(document)
    if with_codes:
        assert codes(back) == codes(document)
    return document


@pytest.mark.parametrize("with_codes", [False, True], ids=["plain", "with codes"])
@pytest.mark.parametrize("kind, original", example_originals())
def test_bundled_examples_round_trip(tmp_path, kind, original, with_codes):
    round_trip(tmp_path, kind, original, with_codes)


@pytest.mark.parametrize("with_codes", [False, True], ids=["plain", "with codes"])
@pytest.mark.parametrize("kind", list(ROADS))
def test_installed_catalogues_round_trip(tmp_path, kind, with_codes):
    catalogues = installed_catalogues()
    if not catalogues:
        pytest.skip("no gettext catalogue installed")
    for index, mo in enumerate(catalogues):
        original = catalogue_original(tmp_path, kind, mo, index)
        round_trip(tmp_path, kind, original, with_codes)
