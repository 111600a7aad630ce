"""Placeholder projection of whole units and its two export treatments, on the real engine."""

import copy

import pytest

from varnu.data.structure import CodePart, Data, Tags, TargetData, TargetTags, TextPart
from varnu.data.tag_types import TieData, TieType
from varnu.placeholders import PlaceholderSyntax, literalize_data, project_data, resolve_data
from varnu.types.content import legacy_parts_match_text

TOKEN = "varnu.placeholder.token"


def bold_unit():
    """A unit whose source already has inline markup: "Hi <b>%s</b> now %d"."""
    tag_map = {
        "b1": TieData("b1", TieType.B_OPEN, pair_id="p1", order=0, original_text="<b>"),
        "b2": TieData("b2", TieType.B_CLOSE, pair_id="p1", order=1, original_text="</b>"),
    }
    parts = [TextPart("Hi "), CodePart("b1"), TextPart("%s"), CodePart("b2"), TextPart(" now %d")]
    return Data("Hi %s now %d", tags=Tags(source_tag_map=tag_map, source_parts=parts))


def all_mutables(value, seen=None):
    """Identities of every list, dict and record reachable from a unit."""
    seen = set() if seen is None else seen
    if isinstance(value, (list, dict)) or hasattr(value, "__dataclass_fields__"):
        if id(value) in seen:
            return seen
        seen.add(id(value))
        items = value.values() if isinstance(value, dict) else value if isinstance(value, list) else (
            getattr(value, f) for f in value.__dataclass_fields__)
        for item in items:
            all_mutables(item, seen)
    return seen


def test_unit_without_placeholders_comes_back_itself():
    unit = Data("plain", target="schlicht", targets={"fr": TargetData("simple")})
    assert project_data(unit) is unit


def test_projection_shares_nothing_with_the_input():
    unit = Data("Hi %s", target="Salut %s", targets={"de": TargetData("Hallo %s")},
                extensions={"flags": "c-format"})
    before = copy.deepcopy(unit)
    projected = project_data(unit)
    assert unit == before
    assert projected is not unit
    assert not all_mutables(projected) & all_mutables(unit)
    tags = projected.tags
    assert legacy_parts_match_text(projected.source, tags.source_parts, tags.source_tag_map)
    assert legacy_parts_match_text(projected.target, tags.target_parts, tags.target_tag_map)
    german = projected.targets["de"].tags
    assert isinstance(german, TargetTags)
    assert [p.ref for p in german.parts if isinstance(p, CodePart)] == ["ph1"]
    code = german.tag_map["ph1"]
    assert code.type is TieType.PLACEHOLDER_STANDALONE
    assert code.attributes[TOKEN] == "%s" and code.original_text == "%s"
    assert code.attributes["varnu.placeholder.syntax"] == "c-printf"
    assert code.position == len("Hallo ")


def test_inline_placeholders_split_existing_text_runs():
    projected = project_data(bold_unit())
    tags = projected.tags
    assert [type(p).__name__ + ":" + (p.value if isinstance(p, TextPart) else p.ref)
            for p in tags.source_parts] == [
        "TextPart:Hi ", "CodePart:b1", "CodePart:ph1", "CodePart:b2", "TextPart: now ", "CodePart:ph2"]
    assert [tags.source_tag_map[p.ref].order for p in tags.source_parts if isinstance(p, CodePart)] == [0, 1, 2, 3]
    assert tags.source_tag_map["ph2"].attributes[TOKEN] == "%d"
    assert legacy_parts_match_text(projected.source, tags.source_parts, tags.source_tag_map)


@pytest.mark.parametrize(
    "switches, projected_source",
    [
        (dict(runtime_placeholders=False), True),  # the source has a part list: inline mode
        (dict(inline_placeholders=False), False),
        (dict(runtime_placeholders=False, inline_placeholders=False), False),
    ],
)
def test_switches(switches, projected_source):
    unit = bold_unit()
    unit.target = "Salut %s"
    projected = project_data(unit, **switches)
    source_codes = [p for p in projected.tags.source_parts if isinstance(p, CodePart)]
    assert (len(source_codes) == 4) is projected_source
    target_projected = switches.get("runtime_placeholders", True)
    assert (projected.tags.target_parts != []) is target_projected


def test_project_targets_off_leaves_targets():
    unit = Data("Hi %s", target="Salut %s", targets={"de": TargetData("Hallo %s")})
    projected = project_data(unit, project_targets=False)
    assert projected.tags.target_parts == [] and projected.targets["de"].tags is None


def codes_without_parts():
    """Codes recorded for a text whose part list is empty: rendering writes the text alone."""
    br = TieData("b1", TieType.BR, original_text="<br/>")
    return Data("Hi %s", tags=Tags(source_tag_map={"b1": br}, source_parts=[]))


def respelled_unit():
    unit = bold_unit()
    unit.source = "Something else %s"
    return unit


@pytest.mark.parametrize("make", [respelled_unit, codes_without_parts])
def test_inconsistent_markup_is_left_alone(make):
    unit = make()
    assert project_data(unit) is unit


def test_ids_avoid_existing_codes():
    unit = Data("A %s", tags=Tags(source_tag_map={"ph1": TieData("ph1", TieType.BR)},
                                  source_parts=[TextPart("A %s"), CodePart("ph1")]))
    projected = project_data(unit)
    assert list(projected.tags.source_tag_map) == ["ph1", "ph1_1"]


def test_syntaxes_and_flags_choose_dialects():
    unit = Data("%s {0}", extensions={})
    brace = project_data(unit, syntaxes=[PlaceholderSyntax.PYTHON_BRACE])
    assert [c.attributes[TOKEN] for c in brace.tags.source_tag_map.values()] == ["{0}"]
    flagged = project_data(unit, gettext_flags=("c-format",))
    assert [c.attributes[TOKEN] for c in flagged.tags.source_tag_map.values()] == ["%s"]
    with pytest.raises(ValueError, match="Unknown placeholder syntax"):
        project_data(unit, syntaxes=["nope"])


def test_resolve_dissolves_placeholder_codes():
    projected = project_data(bold_unit())
    before = copy.deepcopy(projected)
    resolved = resolve_data(projected)
    assert projected == before
    tags = resolved.tags
    assert list(tags.source_tag_map) == ["b1", "b2"]
    assert [p.value if isinstance(p, TextPart) else p.ref for p in tags.source_parts] == [
        "Hi ", "b1", "%s", "b2", " now %d"]
    assert legacy_parts_match_text(resolved.source, tags.source_parts, tags.source_tag_map)
    plain = Data("x", tags=Tags())
    assert resolve_data(plain) is plain


def test_literalize_keeps_codes_with_their_token():
    projected = project_data(Data("Hi %s"))
    assert literalize_data(projected) is projected  # tokens already recorded
    projected.tags.source_tag_map["ph1"].original_text = None
    literal = literalize_data(projected)
    assert literal is not projected and projected.tags.source_tag_map["ph1"].original_text is None
    assert literal.tags.source_tag_map["ph1"].original_text == "%s"
    gcc = project_data(Data("a %<b%>"), gettext_flags=("gcc-internal-format",))
    codes = list(gcc.tags.source_tag_map.values())
    assert [(c.attributes[TOKEN], c.original_text) for c in codes] == [("%<", "%&lt;"), ("%>", "%&gt;")]
    assert [type(p) for p in literal.tags.source_parts] == [TextPart, CodePart]


def test_units_projected_on_several_threads_at_once():
    from concurrent.futures import ThreadPoolExecutor

    units = [Data(f"Unit {i}: %s of %d {{name}}", target=f"Einheit {i}: %s von %d",
                  targets={"fr": TargetData(f"Unité {i} : %s sur %d")}) for i in range(300)]
    expected = [project_data(unit) for unit in units]
    with ThreadPoolExecutor(max_workers=8) as pool:
        for _ in range(3):
            assert list(pool.map(project_data, units)) == expected


def test_projecting_twice_changes_nothing_more():
    once = project_data(bold_unit())
    assert project_data(once) is once


@pytest.mark.parametrize(
    "taken, first_id",
    [((), "ph1"), (("ph2",), "ph1_1"), (("ph1", "ph1_2", "ph2_1"), "ph3_1"), (("ph01", "ph3"), "ph1")],
)
def test_codes_inside_runs_take_code_point_positions_free_ids_and_list_order(taken, first_id):
    # "Grüße <b/>%s – {0} %d", where {0} is already a placeholder code with its token.
    text = "Grüße %s – {0} %d"
    tag_map = {"b1": TieData("b1", TieType.BR, original_text="<br>"),
               "p0": TieData("p0", TieType.PLACEHOLDER_STANDALONE, attributes={TOKEN: "{0}"})}
    tag_map.update({i: TieData(i, TieType.BR) for i in taken})
    parts = [TextPart("Grüße "), CodePart("b1"), TextPart("%s – "), CodePart("p0"), TextPart(" %d")]
    unit = Data(text, tags=Tags(source_tag_map=tag_map, source_parts=parts))
    projected = project_data(unit, syntaxes=[PlaceholderSyntax.C_PRINTF])
    tags = projected.tags
    refs = [p.ref for p in tags.source_parts if isinstance(p, CodePart)]
    prefix = first_id[:-1]
    assert refs == ["b1", prefix + "1", "p0", prefix + "2"]
    codes = tags.source_tag_map
    assert [codes[r].order for r in refs] == [0, 1, 2, 3]
    assert codes[prefix + "1"].position == len("Grüße ")
    assert codes[prefix + "2"].position == len("Grüße %s – {0} ")
    assert legacy_parts_match_text(text, tags.source_parts, codes)
