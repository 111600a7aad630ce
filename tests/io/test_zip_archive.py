import io
import zipfile

import pytest

from varnu import _native


def make_zip(entries):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        for name, content in entries.items():
            zf.writestr(name, content)
    return buffer.getvalue()


def test_listing_and_bounded_reads(tmp_path):
    data = make_zip({"a.txt": b"a" * 5000, "dir/\u00e9.xml": b"<x/>"})
    path = tmp_path / "p.zip"
    path.write_bytes(data)
    for archive in (_native.ZipArchive(data=data), _native.ZipArchive(path=path)):
        with archive as zf:
            assert zf.entry_count() == 2
            assert zf.names() == ["a.txt", "dir/\u00e9.xml"]
            assert zf.declared_size("a.txt") == 5000
            assert zf.read("a.txt", 10) == b"a" * 10
            assert zf.read("dir/\u00e9.xml", 100) == b"<x/>"
            with pytest.raises(KeyError):
                zf.read("missing", 1)


def test_failures(tmp_path):
    with pytest.raises(OSError):
        _native.ZipArchive(path=tmp_path / "missing.zip")
    with pytest.raises(OSError):
        _native.ZipArchive(path=tmp_path)
    with pytest.raises(_native.BadZipArchive):
        _native.ZipArchive(data=b"PK\x03\x04 broken")
    with pytest.raises(TypeError):
        _native.ZipArchive(data=bytearray(b"PK"))
    with pytest.raises(TypeError):
        _native.ZipArchive()


@pytest.mark.parametrize(
    "name, safe",
    [("word/document.xml", True), ("../evil", False), ("/abs", False), ("a\\b", False),
     ("C:x", False), ("a/./b", False), ("", False)],
)
def test_safe_member_names(name, safe):
    assert _native.is_safe_zip_member_name(name) is safe
