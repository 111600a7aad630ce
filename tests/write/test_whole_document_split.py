"""A whole document with several target locales, split per locale as a writer takes its units:
the same units and bytes as the split through a spool, nothing on disk, copies that share nothing
with the document and stay out of the cycle collector."""

import gc
import os

import pytest

import varnu
from varnu.data import _clone
from varnu.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Meta,
    Origin,
    Plural,
    PluralCategory,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
    Data,
)
from varnu.data.tag_types import TieData, TieType
from varnu.data.targets import split_targets

REVIEWED = TranslationStatus.REVIEWED
TRANSLATED = TranslationStatus.TRANSLATED


def _tie(code_id, kind=TieType.B_OPEN, **attributes):
    return TieData(code_id, kind, attributes=dict(attributes), original_name="b", pair_id="p")


def _document(units, target_locales=("de", "fr"), target_locale=None):
    return BaseStructure(
        "en",
        target_locale,
        dict(units),
        target_locales=target_locales,
        export_origin="origin",
        extensions={"input_format": "tmx"},
    )


def _several_locales():
    return _document({
        "both": Data("One", targets={"de": TargetData(text="Eins", status=TRANSLATED), "fr": TargetData(text="Un")}),
        "de-only": Data("Two", targets={"de": TargetData(text="Zwei")}),
        "none": Data("Three"),
        "fr-only": Data("Four", targets={"fr": TargetData(text="Quatre", status=REVIEWED)}),
    })


def _legacy_kept():
    # The header's one locale owns the legacy targets: the units keep theirs for it alone.
    return _document({
        "legacy": Data("One", target="Eins (alt)", status=TRANSLATED, targets={"fr": TargetData(text="Un")}),
        "replaced": Data("Two", target="Zwei (alt)", targets={"de": TargetData(text="Zwei")}),
        "plain": Data("Three", target="Drei"),
    }, target_locales=("de",))


def _plural():
    return _document({
        "p": Data(
            "%d file",
            plural=Plural("%d files", count=2, category=PluralCategory.ONE),
            targets={
                "de": TargetData(text="%d Datei", plural=Plural("%d Dateien", category=PluralCategory.OTHER)),
                "fr": TargetData(text="%d fichier"),
            },
        ),
    })


def _comments():
    return _document({
        "c": Data(
            "Save",
            comments=[Comment("unit note", origin=Origin(system="S"), extensions={"k": 1})],
            targets={
                "de": TargetData(text="Speichern", comments=[Comment("de note", timestamp="2024")]),
                "fr": TargetData(text="Enregistrer"),
            },
            previous_context=AdjacentContext("p", "Before", extensions={"x": 1}),
        ),
    })


def _meta_and_extensions():
    return _document({
        "m": Data(
            "Open",
            meta=Meta(usage_count=5, max_length=40, created="2020", extensions={"m": "u", "n": "u"}),
            extensions={"a": "unit", "b": "unit"},
            targets={
                "de": TargetData(
                    text="Öffnen",
                    meta=Meta(max_length=0, created="", extensions={"m": "t"}),
                    extensions={"b": "target", "c": "new"},
                ),
                "fr": TargetData(text="Ouvrir", meta=Meta(usage_count=9)),
            },
        ),
    })


def _target_tags():
    return _document({
        "t": Data(
            "Bold text",
            tags=Tags(
                source_tag_map={"s1": _tie("s1"), "s2": _tie("s2", TieType.B_CLOSE)},
                source_parts=[CodePart("s1"), TextPart("Bold"), CodePart("s2"), TextPart(" text")],
                target_tag_map={"l1": _tie("l1")},
                target_parts=[CodePart("l1"), TextPart("legacy")],
            ),
            targets={
                "de": TargetData(
                    text="Fetter Text",
                    tags=TargetTags(
                        tag_map={"t1": _tie("t1", cls="de"), "t2": _tie("t2", TieType.B_CLOSE)},
                        parts=[CodePart("t1"), TextPart("Fetter"), CodePart("t2"), TextPart(" Text")],
                    ),
                ),
                "fr": TargetData(text="Texte gras"),
            },
        ),
        "untagged": Data("Plain", targets={"fr": TargetData(text="Simple", tags=TargetTags(
            tag_map={"x": _tie("x", TieType.BR)}, parts=[TextPart("Sim"), CodePart("x"), TextPart("ple")]))}),
    })


_TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4"><header srclang="en-US" datatype="plaintext" segtype="sentence" adminlang="en"
 creationtool="t" creationtoolversion="1" o-tmf="x"/><body>
<tu tuid="a"><tuv xml:lang="en-US"><seg>Open {0} of %s</seg></tuv><tuv xml:lang="de-DE"><seg>{0} von %s öffnen</seg></tuv>
<tuv xml:lang="fr-FR"><seg>Ouvrir {0} de %s</seg></tuv></tu>
<tu tuid="b"><tuv xml:lang="en-US"><seg>Plain</seg></tuv><tuv xml:lang="de-DE"><seg>Schlicht</seg></tuv></tu>
<tu tuid="c"><note>n</note><prop type="x-p">P</prop><tuv xml:lang="en-US"><seg>Hi %1$s &lt;b&gt;</seg></tuv>
<tuv xml:lang="fr-FR"><seg>Salut %1$s</seg></tuv><tuv xml:lang="de-DE"><seg>Hallo</seg></tuv></tu>
</body></tmx>
"""


def _placeholders(tmp_path):
    # A memory read with the defaults: its placeholder codes are the reader's own.
    path = tmp_path / "in.tmx"
    path.write_text(_TMX, encoding="utf-8")
    return varnu.parse.tmx(str(path), progress=False)


DOCUMENTS = {
    "several locales": lambda tmp_path: _several_locales(),
    "legacy target kept": lambda tmp_path: _legacy_kept(),
    "plural": lambda tmp_path: _plural(),
    "comments": lambda tmp_path: _comments(),
    "target metadata and extensions": lambda tmp_path: _meta_and_extensions(),
    "tags on the target side": lambda tmp_path: _target_tags(),
    "placeholders": _placeholders,
}


def _streamed(document):
    """The same document as a streaming one: its writers split it through a spool."""
    return StreamingStructure(
        source_locale=document.source_locale,
        target_locale=document.target_locale,
        items=iter(list(document.data.items())),
        target_locales=document.target_locales,
        export_origin=document.export_origin,
        extensions=dict(document.extensions),
    )


def _python_road(monkeypatch):
    # Every unit cloned as the Python road clones it.
    monkeypatch.setattr(_clone, "_native_clone", lambda unit, selected, keep_legacy: None)


def _read_tree(path):
    return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}


WRITERS = {
    "xliff": (lambda document, out: varnu.export.xliff(document, out / "all.xlf")),
    "xliff literal": (lambda document, out: varnu.export.xliff(document, out / "all.xlf", resolve_placeholders=False)),
    "po": (lambda document, out: varnu.export.po(document, out / "po")),
    "html": (lambda document, out: varnu.export.html(document, out / "html")),
}


@pytest.mark.parametrize("writer", sorted(WRITERS))
@pytest.mark.parametrize("name", sorted(DOCUMENTS))
def test_whole_document_writes_the_bytes_of_the_spooled_split(tmp_path, name, writer):
    document = DOCUMENTS[name](tmp_path)
    whole, spooled = tmp_path / "whole", tmp_path / "spooled"
    whole.mkdir()
    spooled.mkdir()
    WRITERS[writer](document, whole)
    WRITERS[writer](_streamed(DOCUMENTS[name](tmp_path)), spooled)
    written = _read_tree(whole)
    assert written and written == _read_tree(spooled)


@pytest.mark.parametrize("writer", sorted(WRITERS))
def test_whole_document_split_spools_nothing(tmp_path, monkeypatch, writer):
    from varnu import _native

    def refused(*args, **kwargs):
        raise AssertionError("a whole document was spooled to disk")

    document = _several_locales()
    expected = tmp_path / "expected"
    expected.mkdir()
    WRITERS[writer](document, expected)
    monkeypatch.setattr(_native, "VarnuWriter", refused)
    out = tmp_path / "out"
    out.mkdir()
    WRITERS[writer](document, out)
    assert _read_tree(out) == _read_tree(expected)


@pytest.mark.parametrize("include_missing", [True, False])
@pytest.mark.parametrize("name", sorted(DOCUMENTS))
def test_native_clones_equal_the_python_road(tmp_path, monkeypatch, name, include_missing):
    from varnu.data.targets import split_target_streams

    document = DOCUMENTS[name](tmp_path)
    native = split_targets(document, include_missing=include_missing)
    streams = split_target_streams(document, include_missing=include_missing)
    _python_road(monkeypatch)
    expected = split_targets(document, include_missing=include_missing)
    assert list(native) == list(streams) == list(expected)
    for locale, single in expected.items():
        assert native[locale] == single
        assert list(streams[locale].items) == list(single.data.items())
        # Taken twice, a locale's units are cloned anew.
        assert list(streams[locale].items) == list(single.data.items())
        assert streams[locale].target_locale == single.target_locale == locale
        assert streams[locale].target_locales == single.target_locales
        assert streams[locale].extensions == single.extensions
        assert repr(list(native[locale].data.values())) == repr(list(single.data.values()))


def test_missing_targets_left_out_on_request():
    from varnu.data.targets import split_target_streams

    streams = split_target_streams(_several_locales(), include_missing=False)
    assert {locale: [unit_id for unit_id, _ in single.items] for locale, single in streams.items()} == {
        "de": ["both", "de-only"],
        "fr": ["both", "fr-only"],
    }


def _every_container(value, found=None):
    """Every record, list and map reachable from ``value``, by identity."""
    found = {} if found is None else found
    if isinstance(value, (str, int, float, type(None), tuple)) or id(value) in found:
        return found
    found[id(value)] = value
    if isinstance(value, dict):
        for item in value.values():
            _every_container(item, found)
    elif isinstance(value, list):
        for item in value:
            _every_container(item, found)
    elif hasattr(type(value), "__slots__"):
        for name in type(value).__slots__:
            if not name.startswith("__"):
                _every_container(getattr(value, name), found)
    return found


@pytest.mark.parametrize("name", sorted(DOCUMENTS))
def test_clones_share_nothing_with_the_document(tmp_path, name):
    document = DOCUMENTS[name](tmp_path)
    before = repr(document)
    for single in split_targets(document).values():
        for unit in single.data.values():
            copied = _every_container(unit)
            original = _every_container(document)
            assert not set(copied) & set(original)
            # Changing a copy leaves the document as it was.
            unit.meta.extensions["changed"] = 1
            unit.extensions["changed"] = 1
            unit.comments.append(Comment("added"))
            if unit.tags is not None:
                unit.tags.source_parts.append(TextPart("added"))
                unit.tags.target_tag_map["added"] = _tie("added")
            if unit.plural is not None:
                unit.plural.extensions["changed"] = 1
    assert repr(document) == before


def test_document_changes_leave_the_clones():
    document = _comments()
    single = split_targets(document)["de"]
    before = repr(single)
    unit = document.data["c"]
    unit.comments[0].extensions["k"] = 2
    unit.targets["de"].comments.append(Comment("later"))
    unit.previous_context.extensions["x"] = 2
    assert repr(single) == before


@pytest.mark.parametrize("name", sorted(DOCUMENTS))
def test_clones_stay_out_of_the_collector(tmp_path, name):
    from varnu.data._clone import clone_for_target
    from varnu.data.targets import selected_target

    document = DOCUMENTS[name](tmp_path)
    for unit in document.data.values():
        for locale in ("de", "fr", "de-DE", "fr-FR"):
            copy = clone_for_target(unit, selected_target(unit, locale), keep_legacy=False)
            assert not gc.is_tracked(copy), (locale, copy)


def test_a_split_write_adds_no_tracked_objects(tmp_path):
    from varnu.data.targets import split_target_streams

    document = _document({
        "u%d" % n: Data(
            "Text %d" % n,
            comments=[Comment("note")],
            meta=Meta(usage_count=n),
            targets={"de": TargetData(text="Text", comments=[Comment("de")]), "fr": TargetData(text="Texte")},
        )
        for n in range(300)
    })
    gc.collect()
    tracked = len(gc.get_objects())
    clones = [unit for single in split_target_streams(document).values() for _, unit in single.items]
    gc.collect()
    assert len(clones) == 600
    # The list holding them is the one object added.
    assert len(gc.get_objects()) - tracked <= 1


class _CancelAfter:
    """A cancellation event that becomes set after ``checks`` looks at it."""

    def __init__(self, checks):
        self.checks = checks

    def is_set(self):
        self.checks -= 1
        return self.checks < 0


def test_cancellation_between_units_drops_the_output(tmp_path):
    from varnu.exporters.xliff import _single_body

    document = _document({
        "u%d" % n: Data("One %d" % n, targets={"de": TargetData(text="Eins"), "fr": TargetData(text="Un")})
        for n in range(40)
    })
    counting = _CancelAfter(10**9)
    _single_body(document, tmp_path / "all.xlf", False, True, counting)
    used = 10**9 - counting.checks
    assert used > 80  # asked between the units of each locale
    out = tmp_path / "out.xlf"
    for limit in range(0, used, 7):
        _single_body(document, out, False, True, _CancelAfter(limit))
        assert not out.exists(), limit
        assert not [name for name in os.listdir(tmp_path) if name not in ("all.xlf",)], limit
    _single_body(document, out, False, True, _CancelAfter(used))
    assert out.read_bytes() == (tmp_path / "all.xlf").read_bytes()


def test_a_unit_of_another_class_is_refused_while_written(tmp_path):
    document = _several_locales()
    document.data["bad"] = "not a unit"
    with pytest.raises(TypeError):
        varnu.export.xliff(document, tmp_path / "out.xlf")
    assert not (tmp_path / "out.xlf").exists()


def test_units_changed_while_written_stop_the_write(tmp_path):
    from varnu.data.targets import split_target_streams

    document = _document({"u%d" % n: Data("x", targets={"de": TargetData(text="y")}) for n in range(600)})
    items = iter(split_target_streams(document)["de"].items)
    next(items)
    document.data["late"] = Data("late")
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        list(items)


@pytest.mark.parametrize("locale", ["de-DE", "fr-FR"])
def test_clones_keep_the_packed_tags_a_resolving_writer_takes_as_they_are(tmp_path, locale):
    from varnu.export_projection import prepare_export_document

    single = split_targets(_placeholders(tmp_path))[locale]
    clones = list(single.data.items())
    coded = [unit_id for unit_id, unit in clones if unit.tags is not None]
    # Read again: reading the tags above made them.
    single = split_targets(_placeholders(tmp_path))[locale]
    clones = list(single.data.items())
    prepared = prepare_export_document(single, resolve_placeholders=True, writer_resolves=True)
    passed = [unit_id for (unit_id, unit), (_, clone) in zip(prepared.items, clones) if unit is clone]
    assert coded and set(coded) <= set(passed)
