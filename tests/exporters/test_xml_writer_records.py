"""The TMX and XLIFF writers read each unit's fields straight from its records and keep their
buffers from one unit to the next: texts of every character width, keys the readers share or
not, fields that change kind between units and segments of ever more codes are written as each
unit alone would be, and read back as they were given."""

import ctypes
import re

import pytest
from lxml import etree

import varnu.export
import varnu.write
from varnu._markup import PLACEHOLDER_TOKEN
from varnu.data.structure import BaseStructure, CodePart, Data, TargetData, Tags, TargetTags, TextPart
from varnu.data.tag_types import TieData, TieType

WRITERS = {"xliff": varnu.write.xliff, "tmx": varnu.export.tmx}
UNIT = {"xliff": rb"<trans-unit .*?</trans-unit>", "tmx": rb"<tu[ >].*?</tu>"}
XLIFF = "{urn:oasis:names:tc:xliff:document:1.2}"


def with_utf8(text):
    """``text``, made to hold its UTF-8 form as the interpreter caches it."""
    as_utf8 = ctypes.pythonapi.PyUnicode_AsUTF8
    as_utf8.restype = ctypes.c_char_p
    as_utf8.argtypes = [ctypes.py_object]
    assert as_utf8(text) == text.encode("utf-8")
    return text


def fresh(text):
    """An equal str that is another object than ``text``."""
    return "".join(list(text))


class Name(str):
    pass


def document(units):
    return BaseStructure(source_locale="en-US", target_locale="de-DE", data=dict(units))


def written(tmp_path, writer, units, name="out"):
    path = tmp_path / f"{name}.{writer}"
    WRITERS[writer](document(units), str(path))
    return path.read_bytes()


def each_alone(tmp_path, writer, units):
    return [re.findall(UNIT[writer], written(tmp_path, writer, [unit], "alone"), re.S)[0] for unit in units]


def translated(source, target, **fields):
    return Data(source=source, target=None, targets={"de-DE": TargetData(text=target)}, **fields)


WIDTHS = {
    "one byte a character": ("Größe ändern", "Taille modifiée"),
    "two bytes a character": ("Дата № ✓", "日付 ✓"),
    "four bytes a character": ("😀 emoji 𝄞 \U000e0041", "x 😀 \U0010fffd"),
    "UTF-8 held by the str": (with_utf8("Grüße " + str(len("ab"))), with_utf8("Дата " + str(len("a")))),
    "longer than a block's share": ("é" * 9000, "ü" * 3000 + "€" * 3000),
    "ASCII between": ("plain", "schlicht"),
}


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_texts_of_every_width_read_back_as_given_and_as_each_unit_alone(tmp_path, writer):
    # Many units, so that the texts fill more than one of the writer's blocks.
    units = [(f"{name} {n}", translated(*texts)) for n in range(12) for name, texts in WIDTHS.items()]
    data = written(tmp_path, writer, units)
    assert re.findall(UNIT[writer], data, re.S) == each_alone(tmp_path, writer, units)
    root = etree.fromstring(data)
    if writer == "xliff":
        got = [(u.findtext(f"{XLIFF}source"), u.findtext(f"{XLIFF}target")) for u in root.iter(f"{XLIFF}trans-unit")]
    else:
        got = [tuple("".join(seg.itertext()) for seg in tu.iter("seg")) for tu in root.iter("tu")]
    assert got == [(unit.source, unit.targets["de-DE"].text) for _, unit in units]


@pytest.mark.parametrize("writer", sorted(WRITERS))
@pytest.mark.parametrize("text, point", [
    ("Gr\xfc\ud800", "U+D800"),
    ("\u0414\ud800", "U+D800"),
    ("\U0001F600\udfff", "U+DFFF"),
])
def test_a_lone_surrogate_after_other_units_names_its_unit(tmp_path, writer, text, point):
    units = [("a", translated("Größe", "Дата 😀")), ("b", Data(source=text))]
    kind = {"xliff": "XLIFF", "tmx": "TMX"}[writer]
    with pytest.raises(ValueError) as raised:
        written(tmp_path, writer, units)
    assert str(raised.value) == f"{kind} unit 'b' holds {point}, a character XML 1.0 cannot carry"


# Each unit's extensions and targets, under keys that are the readers' shared objects or not.
SHARED_VALUE = fresh("own-0")
KEYS = [
    ("one value under two keys", translated("Zero", "Null", extensions={"alias": SHARED_VALUE,
                                                                        "unit_id": SHARED_VALUE})),
    ("shared", translated("One", "Eins", extensions={"unit_id": "own-1"})),
    ("another object", translated("Two", "Zwei", extensions={fresh("unit_id"): "own-2"})),
    ("a str subclass", translated("Three", "Drei", extensions={Name("unit_id"): "own-3"})),
    ("with a space", translated("Four", "Vier", extensions={"unit_id": "own-4", fresh("space"): "preserve"})),
    ("space alone", translated(" Five ", "Fuenf", extensions={"space": "preserve"})),
    ("many entries", translated("Six", "Sechs", extensions={**{f"k{n}": "v" for n in range(12)}, "unit_id": "own-6"})),
    ("none", translated("Seven", "Sieben")),
    ("locale of another object", Data(source="Eight", targets={fresh("de-DE"): TargetData(text="Acht")})),
    ("locale of a str subclass", Data(source="Nine", targets={Name("de-DE"): TargetData(text="Neun")})),
    ("another locale beside", Data(source="Ten", targets={"fr-FR": TargetData(text="Dix"),
                                                          "de-DE": TargetData(text="Zehn")})),
    ("shared again", translated("Eleven", "Elf", extensions={"unit_id": "own-11"})),
    ("beside another key", translated("Twelve", "Zwoelf", extensions={"alias": "not-12", "unit_id": "own-12"})),
    ("a property beside", translated("Thirteen", "Dreizehn", extensions={"unit_id": "own-13",
                                                                         "property.x-project": "Desktop"})),
    ("a property alone", translated("Fourteen", "Vierzehn", extensions={"property.x-domain": "ui"})),
]


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_keys_of_any_object_find_the_same_entries_as_in_a_unit_alone(tmp_path, writer):
    data = written(tmp_path, writer, KEYS)
    assert re.findall(UNIT[writer], data, re.S) == each_alone(tmp_path, writer, KEYS)
    ids = re.findall(rb'<trans-unit id="([^"]*)"', data) if writer == "xliff" else re.findall(rb'tuid="([^"]*)"', data)
    assert {b"own-0", b"own-3", b"own-6", b"own-11", b"own-12", b"own-13"} <= set(ids)
    if writer == "tmx":
        assert b'<prop type="x-project">Desktop</prop>' in data and b'<prop type="x-domain">ui</prop>' in data


# A unit whose field is of the wrong kind, after units that showed the writer the right one:
# by writer, its fields and the error's text.
WRONG = {
    "unit id not text": {
        "xliff": ({"extensions": {"unit_id": 7}}, "str object expected; got int"),
        "tmx": ({"extensions": {"unit_id": 7}}, "str object expected; got int"),
    },
    "an extension not text": {
        "xliff": ({"extensions": {"unit_id": "x", "space": 3}}, "str or None object expected; got int"),
        "tmx": ({"extensions": {"unit_id": "x", "property.x": 3}}, "str object expected; got int"),
    },
    "target entry not a record": {
        writer: ({"targets": {"de-DE": "Ziel"}}, "varnu.data.structure.TargetData object expected; got str")
        for writer in WRITERS
    },
}


@pytest.mark.parametrize("writer", sorted(WRITERS))
@pytest.mark.parametrize("name", sorted(WRONG))
def test_a_field_that_changes_kind_between_units_is_refused(tmp_path, writer, name):
    fields, message = WRONG[name][writer]
    units = [(f"u{n}", translated("Text", "Ziel", extensions={"unit_id": f"own-{n}", "space": "preserve"}))
             for n in range(3)]
    units.append(("bad", Data(source="Text", **fields)))
    with pytest.raises(TypeError) as raised:
        written(tmp_path, writer, units)
    assert str(raised.value) == message


def coded(n, reverse=False):
    """A unit of ``n`` paired and standalone codes around placeholders, in source and target."""
    def side(word):
        parts, ties = [], {}
        for k in range(n):
            kind = (TieType.B_OPEN, TieType.B_CLOSE, TieType.BR, TieType.PLACEHOLDER_STANDALONE)[k % 4]
            attributes = {PLACEHOLDER_TOKEN: f"%{k}$s"} if kind is TieType.PLACEHOLDER_STANDALONE else {"x": str(k)}
            ties[f"c{k}"] = TieData(id=f"c{k}", type=kind, attributes=attributes, order=k,
                                    pair_id=f"p{k // 4}" if k % 4 < 2 else None)
            parts += [TextPart(value=f"{word}{k} "), CodePart(ref=f"c{k}")]
        if reverse:
            parts.reverse()
        text = "".join(p.value if isinstance(p, TextPart) else ties[p.ref].attributes.get(PLACEHOLDER_TOKEN, "")
                       for p in parts)
        return text, parts, ties

    source, source_parts, source_ties = side("w")
    target, target_parts, target_ties = side("ü")
    return Data(source=source, targets={"de-DE": TargetData(text=target, tags=TargetTags(
        tag_map=target_ties, parts=target_parts))},
        tags=Tags(source_tag_map=source_ties, source_parts=source_parts))


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_segments_of_ever_more_codes_then_fewer_are_written_as_each_unit_alone(tmp_path, writer):
    counts = list(range(1, 121)) + list(range(120, 0, -7)) + [0, 64, 1]
    units = [(f"u{i}", coded(n, reverse=i % 2 == 1)) for i, n in enumerate(counts)]
    data = written(tmp_path, writer, units)
    got = re.findall(UNIT[writer], data, re.S)
    assert len(got) == len(units)
    assert got == each_alone(tmp_path, writer, units)
    # The largest unit kept every run of both sides.
    assert all(b"w%d " % k in got[119] and ("ü%d " % k).encode() in got[119] for k in range(120))
