"""The two export treatments of projected placeholders against a reference that rewrites a deep
copy of the unit, and what the resolved unit shares with the one it was made from."""

import copy

import pytest

import varnu.export
import varnu.parse
from varnu._markup import PLACEHOLDER_TOKEN, escape_text
from varnu.data.structure import CodePart, Comment, Data, Tags, TargetData, TargetTags, TextPart
from varnu.data.tag_types import TieData, TieType
from varnu.placeholders import PlaceholderSyntax, literalize_data, project_data, resolve_data

from test_placeholder_dialects import CASES


# --- the reference: today's rules, on a deep copy ------------------------------------------------


def _part_lists(unit):
    """The (parts, tag map) pairs of a unit: source, unit-level target, each locale's target."""
    if unit.tags is not None:
        yield unit.tags.source_parts, unit.tags.source_tag_map
        yield unit.tags.target_parts, unit.tags.target_tag_map
    for target in unit.targets.values():
        if target.tags is not None:
            yield target.tags.parts, target.tags.tag_map


def _is_placeholder(entry):
    return entry is not None and PLACEHOLDER_TOKEN in entry.attributes


def _token(entry):
    token = entry.attributes[PLACEHOLDER_TOKEN]
    return token if isinstance(token, str) else None


def reference_resolve(unit):
    if not any(any(map(_is_placeholder, tag_map.values())) for _, tag_map in _part_lists(unit)):
        return unit
    resolved = copy.deepcopy(unit)
    for parts, tag_map in _part_lists(resolved):
        if not any(map(_is_placeholder, tag_map.values())):
            continue
        kept, run, order = [], None, 0
        for part in parts:
            entry = tag_map.get(part.ref) if isinstance(part, CodePart) else None
            if isinstance(part, TextPart) or _is_placeholder(entry):
                piece = part.value if isinstance(part, TextPart) else _token(entry)
                run = (run or "") + (piece or "")
                continue
            if run is not None:
                kept.append(TextPart(run))
                run = None
            kept.append(part)
            if entry is not None:
                entry.order = order
            order += 1
        if run is not None:
            kept.append(TextPart(run))
        parts[:] = kept
        for key in [key for key, entry in tag_map.items() if _is_placeholder(entry)]:
            del tag_map[key]
    return resolved


def _literal_markup(entry):
    token = _token(entry) if _is_placeholder(entry) else None
    markup = None if token is None else escape_text(token)
    return markup if markup is not None and markup != entry.original_text else None


def reference_literalize(unit):
    if not any(_literal_markup(e) for _, tag_map in _part_lists(unit) for e in tag_map.values()):
        return unit
    literal = copy.deepcopy(unit)
    for _, tag_map in _part_lists(literal):
        for entry in tag_map.values():
            markup = _literal_markup(entry)
            if markup is not None:
                entry.original_text = markup
    return literal


TREATMENTS = [(resolve_data, reference_resolve), (literalize_data, reference_literalize)]


def assert_treated_as_reference(unit, treatment, reference):
    before = copy.deepcopy(unit)
    treated = treatment(unit)
    assert unit == before  # the caller's unit is left as it was
    expected = reference(before)
    assert treated == expected
    assert (treated is unit) is (expected is before)
    return treated


# --- units ---------------------------------------------------------------------------------------


def _dialect_units():
    for cases in CASES.values():
        for syntax, text, _ in cases:
            unit = Data(text, target=text + " !", targets={"de": TargetData("de " + text), "fr": TargetData("plain")},
                        comments=[Comment("note")], extensions={"x-key": "value"})
            yield pytest.param(project_data(unit, syntaxes=[syntax]), id=syntax.value)


def _tie(ref, kind, order=None, **fields):
    return TieData(ref, kind, order=order, **fields)


def _placeholder(ref, token, **fields):
    return TieData(ref, TieType.PLACEHOLDER_STANDALONE, attributes={PLACEHOLDER_TOKEN: token}, **fields)


def _unit(parts, tag_map, *, text=None, **fields):
    text = text if text is not None else "".join(
        p.value if isinstance(p, TextPart) else tag_map[p.ref].attributes.get(PLACEHOLDER_TOKEN, "")
        for p in parts if isinstance(p, TextPart) or tag_map.get(p.ref) is not None)
    return Data(text, tags=Tags(source_parts=parts, source_tag_map=tag_map), **fields)


def nested_codes():
    """<b><i>%s</i> and {0}</b>: placeholders inside nested pairs, orders off by the codes they
    stood between."""
    tag_map = {
        "b1": _tie("b1", TieType.B_OPEN, 0, pair_id="b"), "i1": _tie("i1", TieType.I_OPEN, 1, pair_id="i"),
        "ph1": _placeholder("ph1", "%s", order=2), "i2": _tie("i2", TieType.I_CLOSE, 3, pair_id="i"),
        "ph2": _placeholder("ph2", "{0}", order=4), "b2": _tie("b2", TieType.B_CLOSE, 5, pair_id="b"),
    }
    parts = [CodePart("b1"), CodePart("i1"), CodePart("ph1"), CodePart("i2"), TextPart(" and "),
             CodePart("ph2"), CodePart("b2")]
    return _unit(parts, tag_map)


def repeated_codes():
    """The same placeholder code and the same break referred to twice; a code missing from the
    map, one mapped to None, and a placeholder code without a text token."""
    tag_map = {"ph1": _placeholder("ph1", "%d", order=0), "br": _tie("br", TieType.BR, 7),
               "none": None, "odd": _placeholder("odd", 5, order=9, original_text="x")}
    parts = [CodePart("ph1"), TextPart(" of "), CodePart("ph1"), CodePart("br"), CodePart("gone"),
             CodePart("none"), CodePart("odd"), TextPart("!"), CodePart("br")]
    return _unit(parts, tag_map, text="%d of %d!")


def targets_per_locale():
    """Placeholder codes on some per-locale targets only, and on the unit-level target."""
    unit = project_data(Data("%s of %d", target="%s von %d", targets={
        "de": TargetData("%s von %d"), "fr": TargetData("aucun"), "it": TargetData(None),
        "ja": TargetData("%d の %s")}))
    unit.targets["es"] = TargetData("a <b>b</b>", tags=TargetTags(
        tag_map={"b1": _tie("b1", TieType.B_OPEN, 0), "b2": _tie("b2", TieType.B_CLOSE, 1)},
        parts=[TextPart("a "), CodePart("b1"), TextPart("b"), CodePart("b2")]))
    return unit


def markup_recorded_otherwise():
    """Placeholder codes whose recorded markup is not their literal token, one with none."""
    unit = project_data(Data("a < %s & %d", extensions={"flags": "c-format"}))
    codes = unit.tags.source_tag_map
    codes["ph1"].original_text = None
    codes["ph2"].original_text = "%d"
    return unit


def codes_without_parts():
    """Placeholder codes recorded for a text whose part list was never made."""
    return Data("Hi %s", tags=Tags(source_tag_map={"ph1": _placeholder("ph1", "%s")}))


def no_placeholders():
    return Data("a b", tags=Tags(source_tag_map={"b1": _tie("b1", TieType.BR, 0)},
                                 source_parts=[TextPart("a"), CodePart("b1"), TextPart("b")]))


MADE = [nested_codes, repeated_codes, targets_per_locale, markup_recorded_otherwise, codes_without_parts,
        no_placeholders]


@pytest.mark.parametrize("treatment, reference", TREATMENTS, ids=["resolve", "literalize"])
@pytest.mark.parametrize("unit", list(_dialect_units()) + [pytest.param(make(), id=make.__name__) for make in MADE])
def test_treatments_equal_the_deep_copy_reference(unit, treatment, reference):
    assert_treated_as_reference(unit, treatment, reference)


def test_gcc_dialect_tokens_are_made_literal():
    unit = project_data(Data("a %<b%>"), gettext_flags=("gcc-internal-format",))
    for entry in unit.tags.source_tag_map.values():
        entry.original_text = None
    literal = assert_treated_as_reference(unit, literalize_data, reference_literalize)
    assert [c.original_text for c in literal.tags.source_tag_map.values()] == ["%&lt;", "%&gt;"]


# --- what the resolved unit shares -----------------------------------------------------------


def test_resolution_copies_only_what_it_changes():
    unit = targets_per_locale()
    unit.tags.source_tag_map["b9"] = _tie("b9", TieType.BR, 5)
    unit.tags.source_tag_map["b8"] = _tie("b8", TieType.BR, 1)
    unit.tags.source_tag_map["b7"] = _tie("b7", TieType.BR, 2)
    unit.tags.source_parts[:0] = [CodePart("b8")]
    unit.tags.source_parts += [CodePart("b9"), CodePart("b7")]
    unit.source += ""
    unit.comments.append(Comment("keep"))
    unit.extensions["x-key"] = ["a list"]
    before = copy.deepcopy(unit)
    resolved = resolve_data(unit)
    assert resolved == reference_resolve(before)
    # Untouched fields, targets and codes are the very objects of the given unit...
    assert resolved.comments is unit.comments and resolved.extensions is unit.extensions
    assert resolved.targets["fr"] is unit.targets["fr"] and resolved.targets["es"] is unit.targets["es"]
    # ...a code whose order changes is new (the given one keeps its own), the rest is shared.
    assert resolved.tags.source_tag_map["b7"] is unit.tags.source_tag_map["b7"]
    assert resolved.tags.source_tag_map["b9"] is not unit.tags.source_tag_map["b9"]
    assert unit.tags.source_tag_map["b9"].order == 5 and resolved.tags.source_tag_map["b9"].order == 1
    assert resolved.tags.source_tag_map["b8"] is not unit.tags.source_tag_map["b8"]
    # What changes is the resolved unit's own: editing it leaves the given unit as it was.
    resolved.tags.source_parts.clear()
    resolved.tags.source_tag_map.clear()
    resolved.targets["de"].tags.parts.append(TextPart("x"))
    resolved.targets.clear()
    assert unit == before


def test_literal_treatment_shares_the_part_lists():
    unit = markup_recorded_otherwise()
    literal = literalize_data(unit)
    assert literal.tags.source_parts is unit.tags.source_parts
    assert literal.tags.source_tag_map is not unit.tags.source_tag_map
    assert unit.tags.source_tag_map["ph1"].original_text is None


# --- units as the readers leave them ---------------------------------------------------------

TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header srclang="en" datatype="plaintext" segtype="sentence" adminlang="en"
 o-tmf="t" creationtool="t" creationtoolversion="1"/><body>
<tu tuid="a"><note>n</note><tuv xml:lang="en"><seg>Open %s in {0}</seg></tuv>
 <tuv xml:lang="de"><seg>%s in {0} offnen</seg></tuv><tuv xml:lang="fr"><seg>sans</seg></tuv></tu>
<tu tuid="b"><tuv xml:lang="en"><seg>Click <bpt i="1">&lt;b&gt;</bpt>%d<ept i="1">&lt;/b&gt;</ept> now</seg></tuv>
 <tuv xml:lang="de"><seg>%d jetzt</seg></tuv></tu>
<tu tuid="c"><tuv xml:lang="en"><seg>plain &amp; simple</seg></tuv><tuv xml:lang="de"><seg>%%</seg></tuv></tu>
<tu tuid="d"><tuv xml:lang="en"><seg>%1$s &lt; %2$d</seg></tuv><tuv xml:lang="de"><seg>%2$d &gt; %1$s</seg></tuv></tu>
</body></tmx>
"""


def _made(document):
    """``document`` with the inline tags of every unit and target made (read once)."""
    for unit in document.data.values():
        unit.tags
        for target in unit.targets.values():
            target.tags
    return document


@pytest.mark.parametrize("target_language", [None, "de"])
def test_read_units_resolve_as_the_reference(tmp_path, target_language):
    path = tmp_path / "in.tmx"
    path.write_text(TMX, encoding="utf-8")
    read = varnu.parse.tmx(str(path), target_language=target_language, progress=False)
    again = _made(varnu.parse.tmx(str(path), target_language=target_language, progress=False))
    for key, unit in read.data.items():
        resolved = resolve_data(unit)  # before anything reads the unit's tags
        assert unit == again.data[key]
        assert resolved == reference_resolve(again.data[key])


def _dialect_tmx():
    """A unit per text of the dialect table, its target the same text twice over, a third
    language on every other unit: a placeholder (often nested, repeated, or both) in every
    segment."""
    units = []
    for n, (_, text, _) in enumerate(case for cases in CASES.values() for case in cases):
        third = f'<tuv xml:lang="fr"><seg>fr {escape_text(text)}</seg></tuv>' if n % 2 else ""
        units.append(f'<tu tuid="t{n}"><tuv xml:lang="en"><seg>{escape_text(text)}</seg></tuv>'
                     f'<tuv xml:lang="de"><seg>{escape_text(text + " | " + text)}</seg></tuv>{third}</tu>')
    return TMX.replace("</body>", "\n".join(units) + "\n</body>")


READ_WITH = {"defaults": {}, "every dialect": {"placeholder_syntaxes": list(PlaceholderSyntax)}}


@pytest.mark.parametrize("options", list(READ_WITH.values()), ids=list(READ_WITH))
@pytest.mark.parametrize("writer, target_language", [
    ("tmx", None), ("tmx", "de"), ("xliff", None), ("xliff", "de"), ("po", "de"), ("csv", None)])
@pytest.mark.parametrize("resolve", [True, False])
def test_writers_write_read_units_as_they_write_them_once_made(tmp_path, writer, target_language, resolve,
                                                               options):
    path = tmp_path / "in.tmx"
    path.write_text(_dialect_tmx(), encoding="utf-8")
    written = []
    for made in (False, True):
        document = varnu.parse.tmx(str(path), target_language=target_language, progress=False, **options)
        out = tmp_path / f"{made}.{writer}"
        getattr(varnu.export, writer)(_made(document) if made else document, str(out),
                                      resolve_placeholders=resolve)
        written.append(out.read_bytes())
    assert written[0] == written[1]
    if resolve:
        assert b"%s in {0}" in written[0]


@pytest.mark.parametrize("writer, target_language, projected", [
    # A writer that resolves the tags a reader packed itself, and one of each that reads no
    # markup at all; for the writers that resolve, the unit with inline codes of its own is
    # resolved natively, without the projection's Python call.
    ("tmx", None, set()), ("xliff", "de", set()), ("po", "de", set()), ("csv", None, set())])
def test_units_read_with_placeholders_are_written_without_being_resolved_first(
        tmp_path, monkeypatch, writer, target_language, projected):
    import varnu.export_projection as projection

    path = tmp_path / "in.tmx"
    path.write_text(_dialect_tmx(), encoding="utf-8")
    document = varnu.parse.tmx(str(path), target_language=target_language, progress=False)
    ids = {id(unit): key for key, unit in document.data.items()}
    seen = []
    resolved = projection._resolved
    monkeypatch.setattr(projection, "_resolved", lambda unit: seen.append(ids[id(unit)]) or resolved(unit))
    getattr(varnu.export, writer)(document, str(tmp_path / f"out.{writer}"))
    assert set(seen) == projected


class _Parts(list):
    pass


class _Codes(dict):
    pass


@pytest.mark.parametrize("treatment, reference", TREATMENTS, ids=["resolve", "literalize"])
def test_containers_of_other_kinds_are_treated_alike(treatment, reference):
    unit = markup_recorded_otherwise()
    unit.tags.source_parts = _Parts(unit.tags.source_parts)
    unit.tags.target_tag_map = _Codes({"ph9": _placeholder("ph9", "%x")})
    unit.targets["de"] = TargetData("%s", tags=TargetTags(tag_map=_Codes(ph1=_placeholder("ph1", "%s")),
                                                          parts=[CodePart("ph1")]))
    assert_treated_as_reference(unit, treatment, reference)


def _coded_tmx():
    """The dialect table's units, and as many again with inline codes around and beside their
    placeholders, a note on every third, the codes only in the source of every other."""
    units = []
    for n, (_, text, _) in enumerate(case for cases in CASES.values() for case in cases):
        codes = f'<bpt i="1">&lt;b&gt;</bpt>{escape_text(text)}<ept i="1">&lt;/b&gt;</ept> <ph x="2">&lt;br/&gt;</ph>'
        note = "<note>keep it short</note>" if n % 3 == 0 else ""
        target = codes if n % 2 else escape_text(text)
        units.append(f'<tu tuid="c{n}">{note}<tuv xml:lang="en"><seg>{codes}</seg></tuv>'
                     f'<tuv xml:lang="de"><seg>{target} | {escape_text(text)}</seg></tuv></tu>')
    return _dialect_tmx().replace("</body>", "\n".join(units) + "\n</body>")


@pytest.mark.parametrize("writer, target_language, entry", [
    ("xliff", "de", "xliff"), ("xliff", "de", "write"), ("tmx", None, "tmx"), ("tmx", "de", "tmx")])
def test_units_with_codes_are_resolved_in_the_writers_pass_as_the_projection_resolves_them(
        tmp_path, monkeypatch, writer, target_language, entry):
    import varnu.export_projection as projection
    import varnu.placeholders
    import varnu.write
    from varnu.export_projection import prepare_export_document

    path = tmp_path / "in.tmx"
    path.write_text(_coded_tmx(), encoding="utf-8")
    # Today's road: every unit with markup resolved by the projection's call first.
    expected = tmp_path / f"expected.{writer}"
    document = varnu.parse.tmx(str(path), target_language=target_language, progress=False)
    getattr(varnu.export, writer)(prepare_export_document(document, resolve_placeholders=True),
                                  str(expected), resolve_placeholders=False)
    calls = []
    for module in (projection, varnu.placeholders):
        resolve = module.resolve_data
        monkeypatch.setattr(module, "resolve_data", lambda unit, resolve=resolve: calls.append(unit) or resolve(unit))
    out = tmp_path / f"out.{writer}"
    document = varnu.parse.tmx(str(path), target_language=target_language, progress=False)
    getattr(varnu.write if entry == "write" else varnu.export, writer)(document, str(out))
    assert calls == []
    assert out.read_bytes() == expected.read_bytes()
    # The codes beside the placeholders are kept, the placeholders written as their text.
    code = {"xliff": b'<bx id="c0" rid="p0"/>%s \xc3\xbc', "tmx": b'<bpt i="0">&lt;b&gt;</bpt>%s \xc3\xbc'}[writer]
    assert code in out.read_bytes()
