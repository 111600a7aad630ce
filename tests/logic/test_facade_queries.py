import pytest

from varnu.data.structure import AdjacentContext, Comment, Data, Meta, Plural, Tags, TargetData, TextPart, CodePart, TranslationStatus
from varnu.logic import Varnu


@pytest.fixture
def facade(make_document):
    return Varnu(
        make_document(
            ("a", Data(source="one", status=TranslationStatus.TRANSLATED, meta=Meta(usage_count=3))),
            ("b", Data(source="two", plural=Plural(variant="x"), comments=[Comment(context="hi"), Comment(context="yo")])),
            ("c", Data(source="three", target="drei", targets={"de": TargetData(text="drei"), "fr": TargetData(text="trois")})),
            ("d", Data(source="None", targets={"de": TargetData(text="x", plural=Plural(variant="p"))})),
        )
    )


@pytest.mark.parametrize(
    "unit_id, previous, following",
    [("a", None, "b"), ("b", "a", "c"), ("d", "c", None), ("missing", None, None)],
)
def test_stepping(facade, unit_id, previous, following):
    step = facade.previous(unit_id)
    assert (step[0] if step else None) == previous
    step = facade.next(unit_id)
    assert (step[0] if step else None) == following
    if step:
        assert step[1] is facade.document.data[following]


def test_single_unit_document_has_no_neighbours(make_document):
    facade = Varnu(make_document(("only", "x")))
    assert facade.previous("only") is None and facade.next("only") is None


def test_stepping_follows_changes_to_the_document(facade):
    assert facade.ids() == ["a", "b", "c", "d"]
    data = facade.document.data
    data["e"] = Data(source="five")
    assert facade.next("d")[0] == "e"
    data["a"] = data.pop("a")
    assert facade.ids() == ["b", "c", "d", "e", "a"]
    assert facade.previous("b") is None and facade.next("e")[0] == "a"
    # Replacing a record under an existing id keeps the caches.
    ids = facade._ids
    data["c"] = Data(source="new")
    assert facade.ids() == ["b", "c", "d", "e", "a"] and facade._ids is ids


def test_lookups(facade):
    assert facade.unit("c") is facade.document.data["c"]
    assert facade.target("c", "fr").text == "trois"
    assert facade.target("a", "de") is None
    copy = facade.targets("c")
    copy["it"] = TargetData(text="tre")
    assert "it" not in facade.document.data["c"].targets
    assert copy["de"] is facade.document.data["c"].targets["de"]
    listed = facade.ids()
    listed.append("zzz")
    assert facade.ids() == ["a", "b", "c", "d"]
    for call in (facade.unit, facade.targets, lambda i: facade.target(i, "de")):
        with pytest.raises(KeyError, match="missing"):
            call("missing")
    with pytest.raises(TypeError, match="str object expected; got int"):
        facade.unit(1)
    with pytest.raises(TypeError):
        facade.target("a", None)


def test_walks(facade):
    assert [unit_id for unit_id, _ in facade.all()] == ["a", "b", "c", "d"]
    assert [unit_id for unit_id, _ in facade.plurals()] == ["b"]
    assert facade.filter(lambda unit_id, unit: unit.target is not None) == ["c"]


@pytest.mark.parametrize("verdict", [1, None, "yes"])
def test_filter_takes_only_booleans(facade, verdict):
    with pytest.raises(TypeError, match="bool object expected"):
        facade.filter(lambda unit_id, unit: verdict)


@pytest.mark.parametrize("walk", ["filter", "plurals", "where", "all"])
def test_walks_refuse_a_document_that_changes_size(facade, walk):
    data = facade.document.data

    def grow(*_):
        data.setdefault("x" + str(len(data)), Data(source="x"))
        return True

    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        if walk == "filter":
            facade.filter(grow)
        elif walk == "where":
            # A value whose text form changes the document while the walk is on it.
            class Grower:
                def __repr__(self):
                    grow()
                    return "grown"

            data["a"].extensions["k"] = Grower()
            facade.where("extensions.k", "grown")
        else:
            for _ in getattr(facade, walk)():
                grow()


def test_a_stored_value_that_is_not_a_unit_is_a_type_error(facade):
    facade.document.data["bad"] = "text"
    for call in (lambda: facade.unit("bad"), lambda: facade.filter(lambda *_: True), lambda: list(facade.plurals()), lambda: facade.next("d")):
        with pytest.raises(TypeError, match="varnu.data.structure.Data object expected"):
            call()


@pytest.mark.parametrize(
    "key_path, value, expected",
    [
        ("status", "translated", ["a"]),
        ("status", TranslationStatus.TRANSLATED, ["a"]),
        ("meta.usage_count", 3, ["a"]),
        ("meta.usage_count", "3", ["a"]),
        ("comments.context", "yo", ["b"]),
        ("targets.fr.text", "trois", ["c"]),
        ("targets.de.text", "trois", []),
        ("target", None, []),
        ("source", None, ["d"]),
        ("nosuchfield", "one", []),
        ("", "one", []),
        ("targets..text", "drei", []),
        ("source", "ONE", []),
    ],
)
def test_where(facade, key_path, value, expected):
    assert facade.where(key_path, value) == expected


def test_where_walks_lists_inside_the_path_but_not_tuples(make_document):
    tags = Tags(source_tag_map={}, target_tag_map={}, source_parts=[TextPart(value="run"), CodePart(ref="1")], target_parts=[])
    facade = Varnu(make_document(("t", Data(source="s", tags=tags, extensions={"nested": [[{"k": "v"}]], "tup": ({"k": "v"},)}))))
    assert facade.where("tags.source_parts.value", "run") == ["t"]
    assert facade.where("extensions.nested.k", "v") == ["t"]
    assert facade.where("extensions.tup.k", "v") == []
    assert facade.where("tags.source_parts.ref", "1") == ["t"]
