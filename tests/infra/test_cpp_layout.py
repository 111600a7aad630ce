"""The C++ core reads as a map: its folders include one another without a circle."""

import re
from collections import defaultdict

import pytest

from graph_circles import circles
from paths import ROOT

CPP = ROOT / "cpp"
CORE = CPP / "core"
_INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def _folder(path):
    return path.parent.relative_to(CPP).as_posix()


def _resolve(source, name):
    for base in (CPP, source.parent):
        candidate = base / name
        if candidate.is_file():
            return candidate.resolve()
    return None


def folder_includes(core=CORE):
    """{folder: {folder it includes: [(file, included name), ...]}} over the core's own headers."""
    edges = defaultdict(lambda: defaultdict(list))
    for source in sorted(core.rglob("*")):
        if source.suffix not in {".hpp", ".cpp", ".inc", ".h"}:
            continue
        for name in _INCLUDE.findall(source.read_text(encoding="utf-8")):
            target = _resolve(source, name)
            if target is None or CORE not in target.parents:
                continue
            here, there = _folder(source), _folder(target)
            if here != there:
                edges[here][there].append((source.relative_to(CPP).as_posix(), name))
    return edges


@pytest.mark.parametrize(
    ("edges", "cycles"),
    [
        ({"a": {"b"}, "b": {"c"}}, []),
        ({"a": {"b"}, "b": {"a"}}, [["a", "b"]]),
        ({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}, [["a", "b", "c"]]),
        ({"a": {"b"}, "b": {"a"}, "c": {"d"}, "d": {"c"}}, [["a", "b"], ["c", "d"]]),
    ],
)
def test_the_cycle_finder_finds_loops_of_any_length(edges, cycles):
    assert sorted(circles(edges)) == cycles


def test_no_two_core_folders_include_each_other():
    edges = folder_includes()
    assert edges, "no includes were read: the core moved"
    found = []
    for group in circles(edges):
        lines = [
            f"  {a} -> {b}: {edges[a][b][0][0]} includes {edges[a][b][0][1]}"
            for a in group
            for b in group
            if b in edges.get(a, {})
        ]
        found.append(" <-> ".join(group) + "\n" + "\n".join(lines))
    assert not found, "folders of cpp/core include each other:\n" + "\n".join(found)


# One home per text rule: where each shared decoder is defined, across the core, the bindings
# and the worker.
_DEFINITION = r"^[^\s/#][^;=]*\b{name}\s*\([^;]*\)\s*(noexcept\s*)?\{{"


def _defined_in(name):
    pattern = re.compile(_DEFINITION.format(name=re.escape(name)), re.MULTILINE)
    return sorted(
        {
            _folder(source)
            for source in CPP.rglob("*")
            if source.suffix in {".hpp", ".cpp"}
            and "tests" not in source.relative_to(CPP).parts[:1]
            and pattern.search(source.read_text(encoding="utf-8"))
        }
    )


@pytest.mark.parametrize(
    ("name", "home"),
    [
        ("decode_utf8", "core/text"),
        ("append_code_point", "core/text"),
        ("decode_string", "core/json"),
        ("plain_run_end", "core/json"),
    ],
)
def test_each_shared_text_rule_is_defined_once_in_its_home(name, home):
    assert _defined_in(name) == [home]


# A loop that counts a text's code points by its lead bytes, written out in place.
_COUNTING_LOOP = re.compile(r"for \(const char (\w+) : [^)]+\)\s*\w+ \+= \(static_cast<unsigned char>\(\1\) & 0xC0\) != 0x80;")


def test_code_points_are_counted_by_the_one_counter():
    found = [
        source.relative_to(CPP).as_posix()
        for source in sorted(CPP.rglob("*"))
        if source.suffix in {".hpp", ".cpp"}
        and source.relative_to(CPP).parts[0] != "tests"
        and source.parent != CORE / "text"
        and _COUNTING_LOOP.search(source.read_text(encoding="utf-8"))
    ]
    assert found == []


# The marks of UTF-8 read by hand: a code point put together six bits at a time, a byte tested
# for being a continuation byte, a lead byte classed by its high bits or by the bounds of the
# strict lead bytes.
_HAND_DECODING = re.compile(
    r"<<\s*(6|12|18)u?\)\s*\|"
    r"|&\s*0x[cC]0u?\)\s*[!=]=\s*0x80"
    r"|>>\s*[3-6]\)\s*[!=]=\s*(0x)?(2|6|0?[eE]|1[eE]|14|30)\b"
    r"|[<>]=?\s*0x[cC]2\b"
    r"|[<>]=?\s*0x[fF][45]\b"
)


@pytest.mark.parametrize(
    ("line", "decodes"),
    [
        ("cp = (cp << 6) | (p[i] & 0x3F);", True),
        ("return ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);", True),
        ("if ((p[i] & 0xC0) != 0x80) return 0;", True),
        ("while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;", True),
        ("if ((d >> 6) != 2) return -1;", True),
        ("std::size_t n = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : 0;", True),
        ("if (c >= 0xC2 && c <= 0xDF) {", True),
        ("} else if (b0 >= 0xF0 && b0 < 0xF5) {", True),
        ("{0xC2, 1, {0xE2, 0x0, 0x0}},", False),
        ("out.push_back(static_cast<char>(0xC0 | (c >> 6)));", False),
        ("trigger_[b >> 6] |= std::uint64_t{1} << (b & 63);", False),
        ("x *= 0xBF58476D1CE4E5B9ULL;", False),
    ],
)
def test_the_hand_decoding_marks(line, decodes):
    assert bool(_HAND_DECODING.search(line)) == decodes


def test_utf8_is_decoded_in_text_only():
    found = [
        f"{source.relative_to(CPP).as_posix()}:{number}: {line.strip()}"
        for source in sorted(CPP.rglob("*"))
        if source.suffix in {".hpp", ".cpp", ".inc", ".h"}
        and source.relative_to(CPP).parts[0] != "tests"
        and source.parent != CORE / "text"
        for number, line in enumerate(source.read_text(encoding="utf-8").splitlines(), 1)
        if _HAND_DECODING.search(line)
    ]
    assert found == [], "UTF-8 decoded outside cpp/core/text:\n" + "\n".join(found)


def test_utf8_headers_live_in_text_only():
    assert sorted(p.relative_to(CPP).as_posix() for p in CORE.rglob("utf8*.hpp")) == ["core/text/utf8.hpp"]


def test_the_office_engine_includes_no_format_engine_for_json_strings():
    text = (CORE / "office" / "unit_payload.cpp").read_text(encoding="utf-8")
    assert "core/formats/json_i18n/" not in text
    assert '#include "core/json/strings.hpp"' in text


# The folder of each format engine and the namespace its code is in. The native line format's
# folder is named after the product, so its namespace says which of its files it is.
_FORMAT_NAMESPACE = {"varnu": "line"}
_NAMESPACE = re.compile(r"^\s*namespace\s+(varnu(?:::\w+)*)\s*\{", re.MULTILINE)


# Folders of the core outside formats/ whose code is in the namespace of the folder's name.
_NAMED_FOLDERS = ("convert", "interchange", "io", "json", "markup", "office", "placeholders", "probes",
                  "spool", "tm", "xml", "zip")


@pytest.mark.parametrize(
    "folder",
    ["formats/" + p.name for p in sorted((CORE / "formats").iterdir()) if p.is_dir()] + list(_NAMED_FOLDERS),
)
def test_a_folder_s_engine_is_in_the_namespace_of_its_name(folder):
    name = folder.rpartition("/")[2]
    expected = "varnu::" + _FORMAT_NAMESPACE.get(name, name)
    assert (CORE / folder).is_dir()
    wrong = {}
    for source in sorted((CORE / folder).rglob("*")):
        if source.suffix not in {".hpp", ".cpp"}:
            continue
        for name in _NAMESPACE.findall(source.read_text(encoding="utf-8")):
            if name != expected and not name.startswith(expected + "::"):
                wrong.setdefault(source.name, []).append(name)
    assert not wrong, f"expected {expected}: {wrong}"


# Readers and conversions are bound in _interchange_native, writers and regenerations in
# _native; a name bound in both, or in the other, is found by its callers in the wrong place.
@pytest.mark.parametrize(
    ("module", "name"),
    [
        ("_interchange_native", "PoReader"),
        ("_interchange_native", "convert_interchange"),
        ("_interchange_native", "VarnuReader"),
        ("_interchange_native", "CsvRecordReader"),
        ("_interchange_native", "CSV_MAX_FIELD_BYTES"),
        ("_interchange_native", "JsonStreamReader"),
        ("_interchange_native", "JSON_MAX_DEPTH"),
        ("_interchange_native", "HtmlPageWalk"),
        ("_interchange_native", "HTML_OPAQUE_TAGS"),
        ("_interchange_native", "XlsxWorkbook"),
        ("_interchange_native", "JsonI18nLeaves"),
        ("_interchange_native", "JsonI18nIndex"),
        ("_interchange_native", "json_i18n_unit"),
        ("_interchange_native", "JSON_I18N_MAX_DEPTH"),
        ("_interchange_native", "docx_part_units"),
        ("_interchange_native", "json_i18n_inspect_roots"),
        ("_interchange_native", "OfficePackage"),
        ("_interchange_native", "office_payload_units"),
        ("_interchange_native", "office_payload_batch"),
        ("_interchange_native", "office_projected_payload_batch"),
        ("_interchange_native", "docx_container"),
        ("_interchange_native", "pptx_container"),
        ("_interchange_native", "pptx_area"),
        ("_interchange_native", "slide_number"),
        ("_native", "LanguageTags"),
        ("_native", "VarnuWriter"),
        ("_native", "HTML_VOID_TAGS"),
        ("_native", "HTML_RAW_TEXT_TAGS"),
        ("_native", "Workbook"),
        ("_native", "IdmlSourcePackage"),
        ("_native", "PoExportSpool"),
        ("_native", "po_gettext_nplurals"),
        ("_native", "po_gettext_index"),
        ("_native", "po_decode_previous_literal"),
        ("_native", "po_strip"),
        ("_native", "po_extension_true"),
        ("_native", "po_regen"),
        ("_native", "TmxWriter"),
        ("_native", "export_base_interchange"),
        ("_native", "export_base_po_interchange"),
        ("_native", "export_base_po"),
        ("_native", "export_stream_interchange"),
        ("_native", "office_reinsert"),
        ("_native", "OfficeTranslationSpool"),
        ("_native", "office_translation_payloads"),
        ("_native", "office_unit_frame"),
    ],
)
def test_a_binding_is_in_the_module_of_its_kind(module, name):
    import importlib

    modules = {m: importlib.import_module("varnu." + m) for m in ("_native", "_interchange_native")}
    assert [m for m, bound in modules.items() if hasattr(bound, name)] == [module]


# Each side loads the module of its own kind only, where that holds: these readers load no writer
# module, and the tabular rules and the Office package, which both sides use, load no reader
# module until they read.
@pytest.mark.parametrize(
    ("module", "absent"),
    [
        ("varnu.parsers.csv", "_native"),
        ("varnu.parsers.xlsx", "_native"),
        ("varnu.parsers.tmx", "_native"),
        ("varnu.parsers.varnu", "_native"),
        ("varnu.tabular", "_interchange_native"),
        ("varnu.office", "_interchange_native"),
    ],
)
def test_importing_one_side_does_not_load_the_other_side_s_module(module, absent):
    import subprocess
    import sys

    program = f"import sys, {module}\nassert 'varnu.{absent}' not in sys.modules\n"
    subprocess.run([sys.executable, "-c", program], check=True, timeout=120)


# An engine error met by a reader bound in _interchange_native keeps the class that _native
# defines and callers catch, though each module translates engine errors itself.
@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda native, path: native.XlsxWorkbook(path), "BadZipArchive"),
        (lambda native, path: native.docx_part_units(b"<w:document", "word/document.xml", 100, True, True),
         "OfficeFault"),
        (lambda native, path: native.OfficePackage(path, 1 << 20, 100, 1 << 20, 1 << 20, 100.0), "OfficeFault"),
    ],
)
def test_a_readers_engine_error_keeps_the_class_callers_catch(tmp_path, call, error):
    from varnu import _interchange_native, _native

    path = tmp_path / "garbage.xlsx"
    path.write_bytes(b"not a package")
    with pytest.raises(getattr(_native, error)) as caught:
        call(_interchange_native, str(path))
    assert type(caught.value) is getattr(_native, error)
