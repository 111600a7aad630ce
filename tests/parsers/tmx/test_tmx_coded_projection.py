"""Units with inline codes and placeholders, read whole: their projection, worked out while the
records are read and written into the units once the document is whole, is the reader
projection's of the raw units, and a repeated id still folds the units as read."""

import copy

import pytest

import varnu.parse
import varnu.write
from varnu._interchange_native import materialize_interchange
from stream_projection import IN_PLACE, OPTIONS, texts
from test_tmx_stream_projection import raw_projection, tmx, tu
from whole_roads import assert_roads_agree


def plain(count, prefix="u", step=3):
    return "".join(tu(f"{prefix}{n}", *zip(("en-US", "de-DE"), texts(n, step))) for n in range(count))


CODED = {
    # Positions count characters, not bytes: wide ones before and between the codes.
    "wide text before the codes": tu(
        "w", ("en-US", 'Größe ändern: <bpt i="1">&lt;b&gt;</bpt>%s<ept i="1"/> — {0} ✓'),
        ("de-DE", '日本 {0}<ph x="1">&lt;br/&gt;</ph>%s ü'),
    ),
    "placeholders touching the codes": tu(
        "t", ("en-US", '<ph x="1"/>%s<bpt i="2"/>{0}<ept i="2"/>%d'), ("de-DE", '%d<ph x="1"/>{0}%s'),
    ),
    "a placeholder-like code content": tu(
        "k", ("en-US", 'Open <ph x="1">{0}</ph> in %s'), ("de-DE", '<ph x="1">%s</ph> %s öffnen'),
    ),
    "a target of codes alone": tu("e", ("en-US", "%s left <ph/>"), ("de-DE", '<bpt i="1"/><ept i="1"/>')),
    "three languages, codes in one": tu(
        "f", ("en-US", "%d of {0}"), ("de-DE", "%d von {0}"), ("fr-FR", '<bpt i="2"/>{0}<ept i="2"/> de %d'),
    ),
    "codes in every language": tu(
        "a", ("en-US", '<ph/>%s<ph/>'), ("de-DE", '<ph/>%s <ph/>'), ("fr-FR", '%s<ph/>'), ("it-IT", '<ph/>{0}'),
    ),
    # A locale named twice keeps its first place and its last target.
    "a locale named twice": tu(
        "d", ("en-US", '%s <ph/>'), ("de-DE", '%s <ph x="1"/>eins'), ("de-DE", '<ph x="2"/>%s zwei'),
    ),
    "a note, properties and a status": tu(
        "n", ("en-US", '<ph x="3"/>%s'), ("de-DE", '%s<ph x="3"/>'),
        extra='<prop type="x-project">p</prop><note>keep it short {0}</note>',
    ),
}


@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
@pytest.mark.parametrize("unit", CODED.values(), ids=CODED.keys())
def test_whole_read_units_with_inline_codes_are_the_projection_of_the_raw_units(tmp_path, unit, options):
    path = tmx(tmp_path, plain(5) + unit + plain(4, "v") + unit.replace('tuid="', 'tuid="again-'))
    document = varnu.parse.tmx(path, progress=False, **options)
    assert list(document.data.items()) == raw_projection(path, options)
    assert_roads_agree("tmx", path, **options)


@pytest.mark.parametrize("options", IN_PLACE.values(), ids=IN_PLACE.keys())
def test_projected_units_with_inline_codes_read_change_copy_and_write_as_built_ones(tmp_path, options):
    path = tmx(tmp_path, "".join(CODED.values()) + plain(6))
    noted = []
    document = materialize_interchange(path, "tmx", None, None, None, "full", unsettled=noted, repeats=[],
                                       **{"runtime_placeholders": True, "inline_placeholders": True, **options})
    # Every unit was projected while the document was read: none is left to the reader projection.
    assert noted == []
    built = dict(raw_projection(path, options))
    assert document.data == built
    # Written before anything of the units is read, as the writers meet a document just read.
    read_first, built_out = tmp_path / "read.xlf", tmp_path / "built.xlf"
    varnu.write.xliff(document, str(read_first))
    document.data = built
    varnu.write.xliff(document, str(built_out))
    assert read_first.read_bytes() == built_out.read_bytes()
    again = varnu.parse.tmx(path, progress=False, **options)
    unit, twin = again.data["w"], copy.deepcopy(again.data["w"])
    assert twin == unit == built["w"]
    unit.targets["de-DE"].tags.parts.pop()
    unit.tags.source_tag_map.pop("c0")
    assert unit != built["w"] and twin == built["w"]


# A repeated id folds the units as read, codes and all, then projects the result.
REPEATED = {
    "the same source translated twice": tu("r", ("en-US", '%s <ph/>yes'), ("de-DE", '%s <ph/>ja'))
    + plain(3, "v") + tu("r", ("en-US", '%s <ph/>yes'), ("fr-FR", '<bpt i="1"/>%s<ept i="1"/> oui')),
    "another source the second time": tu("s", ("en-US", '<ph/>{0} one'), ("de-DE", '<ph/>{0} eins'))
    + tu("s", ("en-US", '{0} <ph/>two'), ("de-DE", '{0} <ph/>zwei')),
    "a coded unit repeating a plain one": tu("p", ("en-US", "%s plain"), ("de-DE", "%s schlicht"))
    + tu("p", ("en-US", "%s plain"), ("de-DE", '%s <ph/>schlicht')),
}


@pytest.mark.parametrize("options", OPTIONS.values(), ids=OPTIONS.keys())
@pytest.mark.parametrize("body", REPEATED.values(), ids=REPEATED.keys())
def test_a_repeated_id_with_inline_codes_folds_the_units_as_read(tmp_path, body, options):
    assert_roads_agree("tmx", tmx(tmp_path, plain(4) + body + plain(2, "v")), **options)
