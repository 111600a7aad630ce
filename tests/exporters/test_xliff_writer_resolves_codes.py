"""The XLIFF writer of a document read with placeholder codes in its tags writes their resolution
itself: the units pass to it as they are, uncopied, and the bytes are those of writing each unit's
resolved copy."""

import copy

import pytest

import varnu.parse
import varnu.write
from varnu._markup import PLACEHOLDER_TOKEN
from varnu.data.structure import CodePart, TextPart
from varnu.data.tag_types import TieData, TieType
from varnu.export_projection import prepare_export_document
from varnu.exporters.xliff import _export_xliff_single

HEAD = ('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header creationtool="t" '
        'creationtoolversion="1" srclang="en-US" datatype="plaintext" segtype="sentence" adminlang="en-US" '
        'o-tmf="t"/><body>\n')
BOLD = ('<bpt i="1">&lt;b&gt;</bpt>', '<ept i="1">&lt;/b&gt;</ept>')
BREAK = '<ph x="2">&lt;br/&gt;</ph>'

# name: the segments of one unit, by language.
UNITS = {
    "codes and a placeholder": {"en-US": f"Open %s {BOLD[0]}now{BOLD[1]}{BREAK}",
                                "de-DE": f"%s {BOLD[0]}jetzt{BOLD[1]} {{0}}"},
    "placeholders beside codes": {"en-US": f"%d{BREAK}{{0}}{BOLD[0]}%s{BOLD[1]}",
                                  "de-DE": f"{{0}}{BREAK}%d{BOLD[0]}%s{BOLD[1]}"},
    "a placeholder inside a pair": {"en-US": f"{BOLD[0]}%1$d of %2$d{BOLD[1]} files",
                                    "de-DE": f"{BOLD[0]}%1$d von %2$d{BOLD[1]} Dateien"},
    "codes without placeholders": {"en-US": f"Save {BOLD[0]}now{BOLD[1]}", "de-DE": f"Jetzt {BOLD[0]}speichern{BOLD[1]}"},
    "a placeholder only": {"en-US": "Open %s", "de-DE": "%s oeffnen"},
    "no target": {"en-US": f"Open %s {BREAK}"},
}


def memory(path, units):
    body = "".join(
        f'<tu tuid="{name}">' + "".join(f'<tuv xml:lang="{lang}"><seg>{text}</seg></tuv>' for lang, text in segs.items())
        + "</tu>\n"
        for name, segs in units.items()
    )
    path.write_text(HEAD + body + "</body></tmx>\n", encoding="utf-8")
    return varnu.parse.tmx(str(path), progress=False)


def placeholder_ties(tag_map):
    return [tie for tie in tag_map.values() if tie is not None and PLACEHOLDER_TOKEN in tie.attributes]


def token_none(unit):
    for tie in placeholder_ties(unit.tags.source_tag_map):
        tie.attributes[PLACEHOLDER_TOKEN] = None


def token_not_text(unit):
    for tie in placeholder_ties(unit.tags.source_tag_map):
        tie.attributes[PLACEHOLDER_TOKEN] = 7


def tie_none(unit):
    unit.tags.source_tag_map["c0"] = None


def ref_missing(unit):
    unit.tags.source_parts.insert(1, CodePart(ref="gone"))


def added_code(unit):
    unit.tags.source_tag_map["px"] = TieData(id="px", type=TieType.PLACEHOLDER_STANDALONE,
                                             attributes={PLACEHOLDER_TOKEN: "Open"})
    unit.tags.source_parts[0:1] = [CodePart(ref="px"), TextPart(value=" ")]


def plain_code(unit):
    # A tie made in Python keeps its attribute map unmade until it is read.
    unit.tags.source_tag_map["cx"] = TieData(id="cx", type=TieType.CUSTOM_STANDALONE)
    unit.tags.source_parts.append(CodePart(ref="cx"))


def target_changed(unit):
    target = unit.targets["de-DE"]
    target.text = "%s und %s"
    target.tags = None


# name: a change to the unit "codes and a placeholder", and whether its shape still lets the
# writer resolve it (otherwise it is resolved before the writer sees it).
CHANGES = {
    "token none": (token_none, True),
    "token not a text": (token_not_text, False),
    "tie none": (tie_none, True),
    "ref missing": (ref_missing, True),
    "added placeholder code": (added_code, True),
    "added code without attributes": (plain_code, True),
    "target changed": (target_changed, True),
}


def old_road(document, path):
    """The document written as it was before the writer resolved codes: every unit with tags of
    records resolved to a copy first."""
    projected = prepare_export_document(document, resolve_placeholders=True, writer_resolves=True)
    _export_xliff_single(projected, path, False, None, resolves_packed=True)
    return path.read_bytes()


@pytest.mark.parametrize("name", sorted(UNITS))
def test_bytes_equal_the_resolved_copies(name, tmp_path):
    document = memory(tmp_path / "in.tmx", {name: UNITS[name], "next": UNITS["codes and a placeholder"]})
    before = copy.deepcopy(document.data)
    varnu.write.xliff(document, tmp_path / "new.xlf")
    assert (tmp_path / "new.xlf").read_bytes() == old_road(document, tmp_path / "old.xlf")
    assert document.data == before


@pytest.mark.parametrize("name", sorted(CHANGES))
def test_changed_units_are_written_as_their_resolution(name, tmp_path):
    document = memory(tmp_path / "in.tmx", {"u": UNITS["codes and a placeholder"]})
    change, _ = CHANGES[name]
    change(document.data["u"])
    varnu.write.xliff(document, tmp_path / "new.xlf")
    assert (tmp_path / "new.xlf").read_bytes() == old_road(document, tmp_path / "old.xlf")


@pytest.mark.parametrize("name", sorted(CHANGES) + [None])
def test_plain_tags_reach_the_writer_uncopied(name, tmp_path):
    document = memory(tmp_path / "in.tmx", {"u": UNITS["codes and a placeholder"]})
    unit = document.data["u"]
    plain = True
    if name is not None:
        change, plain = CHANGES[name]
        change(unit)
    items = prepare_export_document(document, resolve_placeholders=True, writer_resolves=True,
                                    writer_resolves_codes=True).items
    ((key, prepared),) = list(items)
    assert key == "u"
    assert (prepared is unit) == plain
    if not plain:
        assert not placeholder_ties(prepared.tags.source_tag_map)
