"""Texts a careless or hostile source can hand placeholder projection: huge, crowded, or holding
half a surrogate pair. None may hang the projection or abort a read."""

import subprocess
import sys
import textwrap

import pytest

import varnu.placeholders as placeholders
from paths import PYTHON_DIR
from varnu.data.structure import CodePart, Data, Tags, TargetData, TextPart
from varnu.data.tag_types import TieData, TieType
from varnu.parsers.projection import project_items
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

HALF = "\ud83d"  # the first half of an emoji, as a JSON "\ud83d" escape reads


def run_child(code, timeout):
    """Runs ``code`` in a fresh interpreter; a child still running after ``timeout`` is a hang."""
    try:
        done = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            cwd=PYTHON_DIR,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running after {timeout} s")
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_many_placeholders_in_one_text_cost_linear_time():
    # 400,000 codes, each placed at a code-point position far into a 1.6 MB text.
    out = run_child(
        """
        from varnu.placeholders import project
        text = "é %s " * 400_000
        result = project(text, max_occurrences=1_000_000)
        last = result.tag_map["ph400000"]
        print(len(result.tag_map), last.position, last.attributes["varnu.placeholder.token"])
        """,
        timeout=60,
    )
    assert out == f"400000 {len('é %s ') * 399_999 + 2} %s"


def test_crowded_tag_map_costs_linear_time():
    # Every prefix up to ph40000_ already holds the last id the 40,000 new codes would take.
    out = run_child(
        """
        from varnu.data.structure import Data, Tags, TextPart
        from varnu.data.tag_types import TieData, TieType
        from varnu.placeholders import project_data
        count = crowded = 40_000
        text = "%s " * count
        ids = ["ph%d" % count] + ["ph%d_%d" % (k, count) for k in range(1, crowded + 1)]
        tag_map = {i: TieData(i, TieType.BR) for i in ids}
        unit = Data(text, tags=Tags(source_parts=[TextPart(text)], source_tag_map=tag_map))
        out = project_data(unit)
        print(out.tags.source_parts[0].ref, len(out.tags.source_tag_map))
        """,
        timeout=60,
    )
    assert out == "ph40001_1 80001"


@pytest.mark.parametrize(
    "text",
    [
        f"Hi {HALF} %s",
        f"%s{HALF}",
        f"{HALF}{{0}} {HALF}",
        HALF,
    ],
)
def test_lone_surrogate_is_kept_by_every_text_operation(text):
    found = placeholders.detect(text)
    projection = placeholders.project(text)
    canonical = placeholders.canonicalize(text)
    assert [o.original_text for o in found if o.start_byte >= 0] == [
        projection.tag_map[p.ref].attributes["varnu.placeholder.token"]
        for p in projection.parts
        if isinstance(p, CodePart)
    ]
    spelled = "".join(
        p.value if isinstance(p, TextPart) else projection.tag_map[p.ref].attributes["varnu.placeholder.token"]
        for p in projection.parts
    )
    assert spelled == text
    assert HALF in canonical.text
    reformed = placeholders.reform(text, text + "!", text)
    assert reformed.text == text + "!" and not reformed.changed


def test_lone_surrogate_offsets_and_positions():
    text = f"Hi {HALF} %s"
    (occurrence,) = placeholders.detect(text)
    assert (occurrence.start_byte, occurrence.end_byte) == (7, 9)  # the half counts three bytes
    tie = placeholders.project(text).tag_map["ph1"]
    assert tie.position == 5
    assert placeholders.reform(f"A %s {HALF}", f"B %s {HALF}", f"A %d {HALF}").text == f"B %d {HALF}"


@pytest.mark.parametrize("include_tags", [False, True])
def test_lone_surrogate_never_aborts_a_read(include_tags):
    units = [
        ("a", Data(f"{HALF} %s", target=f"%s {HALF}", targets={"de": TargetData(f"{HALF}%d")})),
        ("b", Data(f"plain {HALF}")),
        (
            "c",
            Data(
                f"x{HALF}%s",
                tags=Tags(
                    source_parts=[TextPart("x"), CodePart("c1"), TextPart("%s")],
                    source_tag_map={
                        "c1": TieData("c1", TieType.PLACEHOLDER_STANDALONE, original_text=HALF,
                                      attributes={"varnu.placeholder.token": HALF})
                    },
                ),
            ),
        ),
    ]
    out = dict(project_items(units, include_tags=include_tags, tag_syntax=TagSyntax.HTML,
                             native_syntax=TagSyntax.HTML, unsupported_tags=UnsupportedTagPolicy.ERROR))
    assert out["b"].source == f"plain {HALF}"
    assert [p.ref for p in out["a"].tags.source_parts if isinstance(p, CodePart)] == ["ph1"]
    assert [p.ref for p in out["c"].tags.source_parts if isinstance(p, CodePart)] == ["c1", "ph1"]
    if not include_tags:
        assert out["a"].source == f"{HALF} %s" and out["a"].targets["de"].text == f"{HALF}%d"
