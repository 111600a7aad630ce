"""A TMX unit read whole keeps a map of one entry (its one target, its own id as its only
extension) as that entry until the map is first read. Everything a caller or a writer sees of
such a unit must be what it sees of the unit with its maps made."""

import copy
import pickle

import pytest

import varnu.parse
import varnu.write
from varnu import _native
from varnu.data.targets import split_targets
from test_tmx_stream_projection import tmx, tu

BODY = "".join([
    tu("one", ("en-US", "Open %s from {0}"), ("de-DE", "%s aus {0} öffnen")),
    tu("plain", ("en-US", "Plain"), ("de-DE", "Schlicht")),
    tu("alone", ("en-US", "Nothing translated")),
    tu("empty", ("en-US", "Empty target"), ("de-DE", "")),
    tu("two", ("en-US", "%d files"), ("de-DE", "%d Dateien"), ("fr-FR", "%d fichiers")),
    tu("props", ("en-US", "With a property"), ("de-DE", "Mit Eigenschaft"), extra='<prop type="x-origin">mt</prop>'),
    tu("noted", ("en-US", "Größe ✓ %s"), ("ja-JP", "サイズ %s"), extra="<note>short</note>"),
    tu("coded", ("en-US", 'Keep <ph x="1">&lt;br/&gt;</ph> %d'), ("de-DE", 'Behalte <ph x="1">&lt;br/&gt;</ph> %d')),
])


def waiting(unit):
    return set(_native.record_deferred_fields(unit)) & {"targets", "extensions"}


def made(path, **options):
    """The document read the same way, every map of every unit made."""
    document = varnu.parse.tmx(path, progress=False, **options)
    for unit in document.data.values():
        _native.record_values(unit)
        for target in unit.targets.values():
            _native.record_values(target)
    return document


def contents(path):
    """The bytes of a file, or of each file of a folder by name."""
    if path.is_file():
        return path.read_bytes()
    return {child.name: child.read_bytes() for child in sorted(path.iterdir())}


@pytest.fixture
def path(tmp_path):
    return tmx(tmp_path, BODY)


def test_one_entry_maps_wait_until_first_read(path):
    document = varnu.parse.tmx(path, progress=False)
    expected = made(path).data
    assert {unit_id: waiting(unit) for unit_id, unit in document.data.items()} == {
        "one": {"targets", "extensions"}, "plain": {"targets", "extensions"}, "alone": {"extensions"},
        "empty": {"targets", "extensions"}, "two": {"extensions"},
        # Units with notes, properties or codes are built from their elements, maps made.
        "props": set(), "noted": set(), "coded": set()}
    for unit_id, unit in document.data.items():
        assert unit == expected[unit_id]
        targets = unit.targets
        assert type(targets) is dict and unit.targets is targets and waiting(unit) <= {"extensions"}
        assert unit.extensions["unit_id"] == unit_id and waiting(unit) == set()
    # A read with a domain gives every unit a second extension: no map waits.
    with_domain = varnu.parse.tmx(path, progress=False, domain="ui")
    assert not any("extensions" in waiting(unit) for unit in with_domain.data.values())
    assert with_domain.data == made(path, domain="ui").data


@pytest.mark.parametrize("make_copy", [copy.copy, copy.deepcopy, lambda unit: pickle.loads(pickle.dumps(unit))],
                         ids=["copy", "deepcopy", "pickle"])
def test_copies_of_waiting_units_have_maps_of_their_own(path, make_copy):
    for unit_id, unit in varnu.parse.tmx(path, progress=False).data.items():
        copied = make_copy(unit)
        assert copied == unit
        if make_copy is copy.copy:
            assert copied.targets is unit.targets
            continue
        for target in copied.targets.values():
            target.text = "changed"
        copied.extensions["mine"] = "kept"
        assert all(target.text != "changed" for target in unit.targets.values())
        assert "mine" not in unit.extensions


WRITES = {
    "xliff": ("xliff", {}),
    "xliff grouped": ("xliff", {"group_by_resource": True}),
    "tmx": ("tmx", {}),
    "po": ("po", {}),
    "csv": ("csv", {}),
    "json": ("json", {}),
}


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
@pytest.mark.parametrize("resolve", [True, False], ids=["resolved", "as read"])
def test_writers_give_the_bytes_of_the_made_maps(tmp_path, path, write, resolve):
    name, options = write
    waiting_doc, made_doc = varnu.parse.tmx(path, progress=False), made(path)
    # A file per locale where the format holds one target: the outputs are folders.
    suffix = "" if name in ("po", "json") else ".out"
    first, second = tmp_path / ("waiting" + suffix), tmp_path / ("made" + suffix)
    getattr(varnu.write, name)(waiting_doc, str(first), resolve_placeholders=resolve, **options)
    getattr(varnu.write, name)(made_doc, str(second), resolve_placeholders=resolve, **options)
    assert contents(first) == contents(second)
    assert waiting_doc.data == made_doc.data


@pytest.mark.parametrize("name", ["xliff", "tmx", "po", "csv"])
def test_the_writers_read_the_waiting_maps_in_place(tmp_path, path, name):
    document = varnu.parse.tmx(path, progress=False)
    getattr(varnu.write, name)(document, str(tmp_path / ("out" if name == "po" else "out." + name)))
    assert waiting(document.data["one"]) == {"targets", "extensions"}
    assert waiting(document.data["plain"]) == {"targets", "extensions"}


def test_target_splits_of_waiting_units_are_those_of_made_ones(path):
    document = varnu.parse.tmx(path, progress=False)
    expected = split_targets(made(path))
    split = split_targets(document)
    assert list(split) == list(expected)
    for locale, single in split.items():
        assert single.data == expected[locale].data
    # A split unit holds targets of its own: changing the read unit leaves it as it was.
    before = copy.deepcopy(split["de-DE"].data)
    for unit in document.data.values():
        for target in unit.targets.values():
            target.text = "changed"
        unit.extensions["mine"] = "kept"
    assert split["de-DE"].data == before
