import io
import json
import struct
import subprocess
import sys
import zipfile

import pytest

from varnu.format_detection import VarnuInputFormat as F
from varnu.format_detection import detect_format, detect_format_from_bytes

from paths import PYTHON_DIR

NATIVE = {"source_locale": "en", "data": {"u1": {"source": "Hello"}}}


def zip_bytes(entries):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as zf:
        for name, content in entries.items():
            zf.writestr(name, content)
    return buffer.getvalue()


CONTENT_TYPES = (
    '<Types><Override ContentType="application/vnd.openxmlformats-officedocument.'
    '{}.main+xml"/></Types>'
)


def test_enumeration_order_and_values():
    assert [m.value for m in F] == [
        "varnu", "tmx", "xliff", "varnu_json", "csv", "xlsx", "docx", "pptx", "html", "po",
        "json_i18n", "idml",
    ]
    assert F.PO == "po" and str(F.JSON_I18N) == "json_i18n"


# ---- files ----

@pytest.mark.parametrize(
    "name, expected",
    [
        ("a.varnu", F.VARNU), ("a.csv", F.CSV), ("a.html", F.HTML), ("a.htm", F.HTML),
        ("a.po", F.PO), ("a.pot", F.PO), ("a.idml", F.IDML),
        # Missing Office files keep their suffix's format; so does an upper-case suffix.
        ("a.xlsx", F.XLSX), ("a.XLSX", F.XLSX), ("a.docx", F.DOCX), ("a.pptx", F.PPTX),
        ("missing.json", F.JSON_I18N),
    ],
)
def test_suffix_decides_without_a_file(tmp_path, name, expected):
    assert detect_format(tmp_path / name) is expected


@pytest.mark.parametrize("suffix", [".xlsm", ".docm", ".XLAM", ".ppsm"])
def test_macro_enabled_suffix_refused_without_opening(tmp_path, suffix):
    path = tmp_path / ("book" + suffix)
    with pytest.raises(ValueError, match="^Macro-enabled Office files are not supported: ") as exc:
        detect_format(str(path))
    assert str(exc.value).endswith(str(path))


def test_corrupt_pptx_keeps_its_suffix(tmp_path):
    path = tmp_path / "deck.pptx"
    path.write_bytes(b"PK\x03\x04 not really a zip")
    assert detect_format(path) is F.PPTX


@pytest.mark.parametrize(
    "entries, message",
    [
        ({"word/vbaProject.bin": b"x", "word/document.xml": b"<w/>"}, "Macro-enabled Office files"),
        ({"[Content_Types].xml": CONTENT_TYPES.format("wordprocessingml.document")
          .replace("document.main", "document.macroEnabled.main")},
         "Macro-enabled Office files"),
        ({"[Content_Types].xml": b"<a/>", "[content_types].XML": b"<b/>"},
         "Office ZIP contains duplicate [Content_Types].xml entries"),
        ({"[Content_Types].xml": b" " * 2097153},
         "Office [Content_Types].xml exceeds the format-detection size limit"),
    ],
)
def test_office_path_refusals(tmp_path, entries, message):
    path = tmp_path / "doc.docx"
    path.write_bytes(zip_bytes(entries))
    with pytest.raises(ValueError, match="^" + message.replace("[", r"\[").replace("]", r"\]")):
        detect_format(path)


def test_office_path_keeps_suffix_format_and_reads_limit_sized_content_types(tmp_path):
    # Another kind of Office package under .xlsx is still XLSX; exactly the limit is read.
    path = tmp_path / "book.xlsx"
    path.write_bytes(zip_bytes({"[Content_Types].xml": b" " * 2097152, "word/document.xml": b"x"}))
    assert detect_format(path) is F.XLSX


def lying_zip(entries, name, declared):
    """A deflated archive whose member `name` declares `declared` bytes in both headers."""
    data = bytearray(zip_bytes_deflated(entries))
    at = data.find(b"PK\x01\x02")
    while at != -1:
        length = struct.unpack_from("<H", data, at + 28)[0]
        if bytes(data[at + 46:at + 46 + length]) == name.encode():
            struct.pack_into("<I", data, at + 24, declared)
            local = struct.unpack_from("<I", data, at + 42)[0]
            struct.pack_into("<I", data, local + 22, declared)
        at = data.find(b"PK\x01\x02", at + 4)
    return bytes(data)


def zip_bytes_deflated(entries):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as zf:
        for name, content in entries.items():
            zf.writestr(name, content)
    return buffer.getvalue()


@pytest.mark.parametrize("actual", [100, 3 * 1024 * 1024], ids=["small", "past-the-limit"])
def test_member_larger_than_declared_is_a_bad_archive(tmp_path, actual):
    # A "[Content_Types].xml" that declares 10 bytes but inflates to more is never inflated
    # past its declared size: the archive is unreadable, so the path keeps its suffix's format
    # and the buffer is no Office package.
    content = CONTENT_TYPES.format("presentationml.presentation").encode()
    content += b" " * (actual - len(content))
    entries = {"[Content_Types].xml": content, "mimetype": b"x"}
    data = lying_zip(entries, "[Content_Types].xml", 10)
    path = tmp_path / "doc.docx"
    path.write_bytes(data)
    assert detect_format(path) is F.DOCX
    with pytest.raises(ValueError, match="^Could not detect input format for ZIP byte input$"):
        detect_format_from_bytes(data)


def test_office_path_entry_limit(tmp_path):
    path = tmp_path / "big.docx"
    with zipfile.ZipFile(path, "w") as zf:
        for i in range(100001):
            zf.writestr(zipfile.ZipInfo(f"e{i}"), b"")
    with pytest.raises(ValueError, match="^Office ZIP exceeds the 100000-entry format-detection limit$"):
        detect_format(path)


@pytest.mark.parametrize(
    "content, expected",
    [
        ('<?xml version="1.0"?>\n<TMX version="1.4"><body/></TMX>', F.TMX),
        ('<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0"/>', F.XLIFF),
        ("<!-- c --><html><body/></html>", F.HTML),
        ("<tmx>", F.TMX),  # the first start element decides before the error
        ("\n\n# comment\n   \n@varnu 1\n", F.VARNU),
    ],
)
def test_content_of_other_suffixes(tmp_path, content, expected):
    path = tmp_path / "file.xml"
    path.write_text(content, encoding="utf-8")
    assert detect_format(path) is expected


@pytest.mark.parametrize(
    "content",
    [
        '<svg xmlns="http://www.w3.org/2000/svg"><tmx/></svg>',
        " @varnu indented\n",
        "<<<",
        "",
        "<!-- only a comment -->",
    ],
)
def test_undetectable_file(tmp_path, content):
    path = tmp_path / "file.xliff"
    path.write_text(content, encoding="utf-8")
    with pytest.raises(ValueError) as exc:
        detect_format(path)
    assert str(exc.value) == f"Could not detect input format for file: {path}"


@pytest.mark.parametrize("suffix", [".json", ".tmx", ".docx"])
def test_nul_byte_in_a_path_is_refused_as_open_refuses_it(tmp_path, suffix):
    # Cut short at the NUL byte, the name would reach another, existing file.
    real = tmp_path / "real"
    real.write_text(json.dumps(NATIVE))
    with pytest.raises(ValueError, match="^embedded null byte$"):
        detect_format(f"{real}\0{suffix}")


def test_missing_file_without_known_suffix(tmp_path):
    with pytest.raises(ValueError, match="^Could not detect input format for file: "):
        detect_format(tmp_path / "nothing.tmx")


@pytest.mark.parametrize(
    "content, expected",
    [
        (json.dumps(NATIVE), F.VARNU_JSON),
        ("\ufeff" + json.dumps(NATIVE), F.VARNU_JSON),
        ('{"data": {"u": {"source": "s"}}, "source_locale": "en"}', F.VARNU_JSON),
        ('{"data": {"u": {"source": "s"}}}', F.JSON_I18N),
        ('{"data": {"u": {"source": "s"}}, "source_locale": 1}', F.JSON_I18N),
        ('{"hello": "world"}', F.JSON_I18N),
        ('[{"source_locale": "en", "data": {}}]', F.JSON_I18N),
        ("@varnu\n", F.VARNU),
    ],
)
def test_json_suffix(tmp_path, content, expected):
    path = tmp_path / "doc.json"
    path.write_text(content, encoding="utf-8")
    assert detect_format(path) is expected


def test_json_suffix_undecodable(tmp_path):
    path = tmp_path / "doc.json"
    path.write_bytes(b'{"source_locale": "en\xff", "data": {}}')
    assert detect_format(path) is F.JSON_I18N


@pytest.mark.parametrize("extra, expected", [(0, F.VARNU), (1, F.JSON_I18N)])
def test_magic_line_length_limit(tmp_path, extra, expected):
    path = tmp_path / "doc.json"
    line = b"@varnu" + b"x" * (1048576 - 6 + extra)
    path.write_bytes(line + b"\n")
    assert detect_format(path) is expected


# ---- the native JSON probe, through byte detection ----

@pytest.mark.parametrize(
    "text, native",
    [
        ('{"source_locale": "en", "data": {}}', True),
        ('{"data": {"a": {"source": "x"}}, "source_locale": "en"}', True),
        ('{"data": {"a": {"source": "x"}}, "source_locale": 5}', False),
        ('{"source_locale": 5, "data": {}}', False),
        ('{"source_locale": "en", "data": {"a": {"target": "x"}, "b": {"source": "y"}}}', False),
        ('{"source_locale": "en", "data": {"a": {"source": null}}}', False),
        ('{"source_locale": "en", "data": {"a": {"source": {}}}}', False),
        # With the locale first, the probe stops at the first unit's string source.
        ('{"source_locale": "en", "data": {"a": {"source": "x"}, "b": {nonsense', True),
        ('{"source_locale": "en", "data": {"a": {"source": "x", "source": null}}}', True),
        ('{"data": {"a": {"source": "x", "source": null}}, "source_locale": "en"}', False),
        ('{"source\\u005flocale": "en", "data": {}}', True),
        ('{"other": nope, "source_locale": "en", "data": {}}', True),
        ("{}", False),
        ('{"source_locale": "en, "data": {}}', False),
        ('{"source_locale": "en", "data": {"a": {"so', False),
        ('{"x": {"source_locale": "en", "data": {}}}', False),
    ],
)
def test_native_json_probe(text, native):
    expected = F.VARNU_JSON if native else F.JSON_I18N
    assert detect_format_from_bytes(text.encode("utf-8")) is expected


def test_native_json_probe_long_member_name():
    padded = "source_locale" + " " * 250
    text = '{"%s": "en", "data": {}}' % padded
    assert detect_format_from_bytes(text.encode()) is F.JSON_I18N
    # A long literal as a value still counts as a string.
    text = '{"source_locale": "%s", "data": {}}' % ("e" * 400)
    assert detect_format_from_bytes(text.encode()) is F.VARNU_JSON


def _decided_early_then_undecodable(filler):
    # The probe decides at the first unit's source; an undecodable byte follows it.
    head = '{"source_locale": "en", "data": {"a": {"source": "%s"}}}' % filler
    return head.encode() + b" " * 3200 + b"\xff"


@pytest.mark.parametrize(
    "data, expected",
    [
        # The text stream decodes its bytes in whole blocks of 8192 and more: a bad byte in
        # a block read to serve the probe's first read fails the probe, even past the
        # characters that read returns.
        (_decided_early_then_undecodable("\u00e9" * 5000), F.JSON_I18N),
        # Past the last block read the bad byte is never decoded.
        (b'{"source_locale": "en", "data": {}}' + b" " * 20000 + b"\xff", F.VARNU_JSON),
    ],
    ids=["bad-byte-in-a-block-read", "bad-byte-past-the-blocks-read"],
)
def test_native_json_probe_decodes_whole_blocks(data, expected):
    assert detect_format_from_bytes(data) is expected


@pytest.mark.parametrize("depth, native", [(128, True), (129, False)])
def test_native_json_probe_depth_limit(depth, native):
    # The other member's value sits at depth 1, so the innermost array is at `depth`.
    nested = "[" * depth + "]" * depth
    text = '{"other": %s, "source_locale": "en", "data": {}}' % nested
    assert (detect_format_from_bytes(text.encode()) is F.VARNU_JSON) is native


# ---- byte buffers ----

@pytest.mark.parametrize(
    "data, expected",
    [
        (b"\n   \n# c\n@varnu 1\nrest", F.VARNU),
        (b'<?xml version="1.0"?><root><x:xliff xmlns:x="urn:x"/></root>', F.XLIFF),
        (b"<p>text</p>", F.HTML),
        (b"<tmx version='1.4'><header/></tmx>", F.TMX),
        (b"<root a='1,2'><child/></root>", F.CSV),
        (b"<!DOCTYPE html><html><body></body>", F.HTML),
        (b"<broken <html", F.HTML),
        (b'msgid "a"\nmsgstr "b"\n', F.PO),
        (b"key;value\n", F.CSV),
        (b"{not json at all", F.JSON_I18N),
        (b"   \n{}", F.JSON_I18N),
        # A byte-order mark hides the brace, the ZIP signature and the less-than sign.
        (b"\xef\xbb\xbf" + json.dumps(NATIVE).encode(), F.CSV),
        (b"\xef\xbb\xbf<tmx a='1,2'><x/></tmx>", F.CSV),
        (b"\xef\xbb\xbf<html></html>", F.HTML),
        (b"PK\x03\x04garbage, not an archive", F.CSV),
    ],
)
def test_detect_from_bytes(data, expected):
    assert detect_format_from_bytes(data) is expected


def test_msgid_beyond_the_head_is_not_seen():
    data = b"x" * 1000 + b'\nmsgid "a"\n'
    with pytest.raises(ValueError, match="^Could not detect input format for byte input$"):
        detect_format_from_bytes(data)


@pytest.mark.parametrize("data", [b"", b" \t\r\n\x0b\x0c", b" " * 1000 + b"msgid"])
def test_empty_byte_input(data):
    with pytest.raises(ValueError, match="^Could not detect input format for empty byte input$"):
        detect_format_from_bytes(data)


@pytest.mark.parametrize("data", [b" @varnu\n", b"plain words only"])
def test_undetectable_bytes(data):
    with pytest.raises(ValueError, match="^Could not detect input format for byte input$"):
        detect_format_from_bytes(data)


@pytest.mark.parametrize("value", [bytearray(b"{}"), "text", memoryview(b"{}"), None])
def test_bytes_type_check(value):
    with pytest.raises(TypeError, match="bytes"):
        detect_format_from_bytes(value)


@pytest.mark.parametrize(
    "entries, expected",
    [
        ({"xl/workbook.xml": "x", "word/document.xml": "x"}, F.DOCX),
        ({"ppt/presentation.xml": "x"}, F.PPTX),
        ({"[Content_Types].xml": CONTENT_TYPES.format("presentationml.presentation")}, F.PPTX),
        ({"word/document.xml": "x", "Stories/Story_1.xml": "x"}, F.DOCX),
        ({"Stories/Story_1.xml": "x", "mimetype": "x"}, F.IDML),
    ],
)
def test_zip_bytes(entries, expected):
    assert detect_format_from_bytes(zip_bytes(entries)) is expected


@pytest.mark.parametrize(
    "entries, message",
    [
        ({"other.txt": "x"}, "Could not detect input format for ZIP byte input"),
        ({"word/document.xml": "x", "word/VBAPROJECT.bin": "x"},
         "Macro-enabled Office byte input is not supported"),
    ],
)
def test_zip_bytes_refusals(entries, message):
    with pytest.raises(ValueError) as exc:
        detect_format_from_bytes(zip_bytes(entries))
    assert type(exc.value) is ValueError and str(exc.value) == message


def test_oversized_content_types_is_no_office_package():
    data = zip_bytes({"[Content_Types].xml": b" " * 2097153, "word/document.xml": "x"})
    with pytest.raises(ValueError, match="^Could not detect input format for ZIP byte input$"):
        detect_format_from_bytes(data)


@pytest.mark.parametrize("count, ok", [(100000, True), (100001, False)])
def test_zip_bytes_entry_limit(count, ok):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as zf:
        zf.writestr("Stories/s.xml", b"")
        for i in range(count - 1):
            zf.writestr(zipfile.ZipInfo(f"e{i}"), b"")
    if ok:
        assert detect_format_from_bytes(buffer.getvalue()) is F.IDML
    else:
        with pytest.raises(ValueError) as exc:
            detect_format_from_bytes(buffer.getvalue())
        assert type(exc.value) is ValueError
        assert str(exc.value) == "ZIP byte input exceeds the 100000-entry format-detection limit"


# ---- hostile start tags ----

_HUGE_ROOT_CHILD = """
import sys
from varnu.format_detection import detect_format, detect_format_from_bytes
path, attribute = sys.argv[1], sys.argv[2]
data = ('<?xml version="1.0"?>\\n<tmx version="1.4"'
        + "".join(" %s%d='v'" % (attribute, i) for i in range(200000)) + "><body/></tmx>").encode()
open(path, "wb").write(data)
for detect, argument in ((detect_format, path), (detect_format_from_bytes, data)):
    try:
        print(detect(argument))
    except ValueError as exc:
        print(str(exc).split(":")[0])
"""


@pytest.mark.parametrize("attribute", ["a", "xmlns:p"])
def test_a_root_with_a_huge_number_of_attributes_is_refused_quickly(tmp_path, attribute):
    # libxml2 compares each attribute of a tag with every earlier one; a child process with a
    # time limit catches that cost coming back.
    result = subprocess.run(
        [sys.executable, "-c", _HUGE_ROOT_CHILD, str(tmp_path / "huge.tmx"), attribute],
        capture_output=True, text=True, timeout=30, check=True,
        env={"PYTHONPATH": str(PYTHON_DIR)},
    )
    assert result.stdout.split("\n")[:2] == [
        "Could not detect input format for file",
        "Could not detect input format for byte input",
    ]


@pytest.mark.parametrize(
    "root",
    [
        '<tmx version="1.4" xmlns="http://www.lisa.org/tmx14" xml:lang="en">',
        '<xliff xmlns="urn:oasis:names:tc:xliff:document:2.0" version="2.0" srcLang="en"'
        + "".join(f' xmlns:m{i}="urn:m{i}"' for i in range(40)) + ">",
    ],
)
def test_roots_with_ordinary_attribute_counts_are_still_detected(tmp_path, root):
    name = root[1:root.index(" ")]
    path = tmp_path / "doc.xml"
    path.write_text('<?xml version="1.0"?>\n' + root + "</" + name + ">", encoding="utf-8")
    assert detect_format(path) == name
    assert detect_format_from_bytes(path.read_bytes()) == name
