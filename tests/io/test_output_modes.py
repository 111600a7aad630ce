"""Permission bits of what the writers leave behind: a new output gets what an ordinary open
(or mkdir) gives under the process's umask, a replaced output keeps its own, and the temporary
file stays owner-only until it is moved over the target. Every writer agrees."""

import os
import stat

import pytest

import varnu
from varnu.data.structure import BaseStructure, Data, TargetData
from varnu.io.atomic import atomic_native_path, atomic_output_path

pytestmark = pytest.mark.skipif(os.name == "nt", reason="permission bits")

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


@pytest.fixture
def umask():
    """Set the process's umask for one test; the old one comes back afterwards."""
    previous = os.umask(0o022)
    yield os.umask
    os.umask(previous)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def one_locale():
    return BaseStructure(source_locale="en", target_locale="de",
                         data={"a": Data("Open", target="Öffnen"), "b": Data("Quit", target="Beenden")})


def two_locales():
    units = {"a": Data("Open", targets={"de": TargetData(text="Öffnen"), "fr": TargetData(text="Ouvrir")})}
    return BaseStructure(source_locale="en", target_locale=None, target_locales=("de", "fr"), data=units)


def through_stream(path):
    with atomic_output_path(path) as stream:
        assert mode(stream.name) == 0o600
        stream.write(b"bytes")


def through_native_path(path):
    with atomic_native_path(path, None) as temporary:
        assert mode(temporary) == 0o600
        temporary.write_bytes(b"bytes")


WRITERS = [
    pytest.param(through_stream, "out.bin", id="atomic stream"),
    pytest.param(through_native_path, "out.bin", id="atomic path"),
    *[pytest.param(lambda p, f=f: getattr(varnu.export, f)(one_locale(), str(p)), "out." + f, id=f)
      for f in ("csv", "xlsx", "tmx", "xliff", "po", "json_i18n", "varnu")],
    pytest.param(lambda p: varnu.convert.tmx_to_xliff(os.path.join(EXAMPLES, "memory.tmx"), str(p)),
                 "out.xlf", id="tmx_to_xliff"),
]


@pytest.mark.parametrize("write, name", WRITERS)
@pytest.mark.parametrize("mask, expected", [
    pytest.param(0o022, 0o644, id="umask 022"), pytest.param(0o027, 0o640, id="umask 027"),
    pytest.param(0o002, 0o664, id="umask 002"),
])
def test_a_new_output_gets_the_mode_of_an_ordinary_open(tmp_path, umask, write, name, mask, expected):
    umask(mask)
    write(tmp_path / name)
    assert mode(tmp_path / name) == expected
    assert [p.name for p in tmp_path.iterdir()] == [name]


@pytest.mark.parametrize("write, name", WRITERS)
def test_a_replaced_output_keeps_its_mode(tmp_path, umask, write, name):
    target = tmp_path / name
    target.write_bytes(b"old")
    os.chmod(target, 0o604)
    umask(0o077)
    write(target)
    assert target.read_bytes() != b"old"
    assert mode(target) == 0o604


@pytest.mark.parametrize("fmt", ["po", "json_i18n"])
def test_per_locale_outputs_get_ordinary_modes(tmp_path, umask, fmt):
    umask(0o027)
    out = tmp_path / "locales"
    getattr(varnu.export, fmt)(two_locales(), str(out) + os.sep)
    assert mode(out) == 0o750
    assert sorted((p.name, mode(p)) for p in out.iterdir()) == [
        (name, 0o640) for name in sorted(p.name for p in out.iterdir())]


@pytest.fixture
def in_process(monkeypatch):
    monkeypatch.setenv("VARNU_OFFICE_BACKEND", "inprocess")


def office_document(target_locales):
    from varnu.office import import_docx

    read = import_docx(os.path.join(EXAMPLES, "sample.docx"), "en", progress=False)
    for unit in read.data.values():
        unit.targets = {locale: TargetData(text=locale + " " + unit.source) for locale in target_locales}
    return BaseStructure(source_locale="en", target_locale=None if len(target_locales) > 1 else target_locales[0],
                         target_locales=tuple(target_locales), data=read.data, extensions=dict(read.extensions))


def test_office_packages_and_their_per_locale_directory_get_ordinary_modes(tmp_path, umask, in_process):
    from varnu.office import export_docx

    umask(0o022)
    export_docx(office_document(["de"]), tmp_path / "one.docx")
    assert mode(tmp_path / "one.docx") == 0o644
    os.chmod(tmp_path / "one.docx", 0o640)
    export_docx(office_document(["de"]), tmp_path / "one.docx")
    assert mode(tmp_path / "one.docx") == 0o640

    out = tmp_path / "translated"
    export_docx(office_document(["de", "fr"]), out)
    assert mode(out) == 0o755
    assert sorted((p.name, mode(p)) for p in out.iterdir()) == [("de.docx", 0o644), ("fr.docx", 0o644)]
    # Written again into the existing directory, each package keeps the mode it was given.
    os.chmod(out / "de.docx", 0o600)
    umask(0o077)
    export_docx(office_document(["de", "fr"]), out)
    assert sorted((p.name, mode(p)) for p in out.iterdir()) == [("de.docx", 0o600), ("fr.docx", 0o644)]
