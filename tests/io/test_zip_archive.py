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


def test_entries_and_member_streams(tmp_path):
    path = tmp_path / "p.zip"
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("a.txt", b"abc" * 30000)
        link = zipfile.ZipInfo("link")
        link.external_attr = 0o120777 << 16
        zf.writestr(link, b"t")
    with _native.ZipArchive(path=path) as zf:
        entries = zf.entries()
        assert [(i, name, enc, attr >> 16, size) for i, name, enc, attr, size, _ in entries] == [
            (0, "a.txt", False, 0o600, 90000),
            (1, "link", False, 0o120777, 1),
        ]
        assert 0 < entries[0][5] < 90000
        member = zf.open_member(0)
        assert member.read(4) == b"abca"
        assert len(member.read(70000)) == 70000
        assert member.read() == (b"abc" * 30000)[70004:]
        assert member.read(10) == b""
        open_one = zf.open_member(1)
    # Closing the archive closed the member still open: reading it is an error, not a crash.
    with pytest.raises(RuntimeError):
        open_one.read(1)
    member.close()
    assert member.closed
