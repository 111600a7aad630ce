"""A walk through what varnu does, on the files bundled beside this script.

Each capability adds one step here as it lands.
"""

import asyncio
import dataclasses
import os
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))

import varnu  # noqa: E402


def step(title):
    print()
    print(f"== {title}")


def show_package():
    step("The package")
    print(f"varnu {varnu.__version__}")
    print("public names:", ", ".join(dir(varnu)))
    from varnu import _interchange_native, _native

    print(f"native engines {_native.__version__}; interchange backend: "
          f"{_interchange_native.backend_version()}")


def show_detection():
    from varnu.format_detection import detect_format, detect_format_from_bytes
    from varnu.io.filenames import locale_output_names

    step("Format detection and per-locale file names")
    for name in ("memory.tmx", "messages.po"):
        path = HERE / name
        print(f"{name}: by path {detect_format(path)}, by content "
              f"{detect_format_from_bytes(path.read_bytes())}")
    print(dict(locale_output_names(["de", "fr-CA", "de"], prefix="messages.", suffix=".po")))


def show_model():
    from varnu.data.structure import BaseStructure, Data, TargetData, TranslationStatus

    step("The document model")
    unit = Data("Hello", targets={"de": TargetData("Hallo", TranslationStatus.TRANSLATED),
                                  "fr": TargetData("Bonjour")})
    print("unit fields:", ", ".join(dataclasses.asdict(unit)))
    try:
        unit.status = "new"
    except TypeError as error:
        print("checked on assignment:", error)
    return BaseStructure("en", None, {"hi": unit})


def show_rendering():
    from varnu.data.structure import CodePart, TextPart
    from varnu.data.tag_types import TieData, TieType
    from varnu.types.content import (
        TagSyntax, UnsupportedTagPolicy, render_segment, segment_from_legacy,
    )

    step("Inline codes rendered in each tag syntax")
    parts = [TextPart("Click "), CodePart("1"), TextPart("here"), CodePart("2"),
             TextPart(" & go")]
    ties = {
        "1": TieData("1", TieType.A_OPEN, {"href": "https://example.org", "onclick": "steal()"},
                     pair_id="p"),
        "2": TieData("2", TieType.A_CLOSE, pair_id="p"),
    }
    segment = segment_from_legacy("Click here & go", parts, ties, syntax=TagSyntax.HTML)
    for syntax in (TagSyntax.HTML, TagSyntax.XLIFF_20, TagSyntax.TMX_14):
        print(f"{syntax}: {render_segment(segment, syntax, native_syntax=TagSyntax.HTML)}")
    print("docx:", render_segment(segment, TagSyntax.DOCX, native_syntax=TagSyntax.HTML,
                                   unsupported_tags=UnsupportedTagPolicy.PLACEHOLDER))


def show_targets(document):
    from varnu.data.dict_projection import (
        iter_structure_rows, normalize_fields, normalize_string_mode,
    )
    from varnu.data.structure import StreamingStructure
    from varnu.data.targets import split_targets, target_text

    step("Targets split per locale, and rows")
    for locale, single in split_targets(document).items():
        print(locale, "->", target_text(single.data["hi"], None))
    rows = iter_structure_rows(
        StreamingStructure("en", None, iter(document.data.items())),
        fields=normalize_fields(["unit_id", "target_locale", "target"]),
        strings=normalize_string_mode("sanitized"), target_language="de",
    )
    print(list(rows))


def show_streaming_split():
    from varnu.data.structure import Data, StreamingStructure, TargetData

    step("A streaming document split per locale through native line-format spools")
    units = iter([
        ("hello", Data("Hello", targets={"de": TargetData("Hallo"), "fr": TargetData("Bonjour")})),
        ("bye", Data("Goodbye", targets={"de": TargetData("Tschüss")})),
    ])
    with StreamingStructure("en", None, units).split_targets() as per_locale:
        for locale, document in per_locale.items():
            print(locale, [(unit_id, unit.target) for unit_id, unit in document.items])


def show_placeholders():
    from varnu import placeholders

    step("Runtime placeholders: detected, made canonical, re-formed")
    text = "Hallo, %s! Sie haben {count} neue Nachrichten"
    for occurrence in placeholders.detect(text, None, ("c-format, python-brace-format",)):
        print(f"{occurrence.original_text!r}: {occurrence.syntax} {occurrence.value_type} "
              f"key={occurrence.key!r} bytes {occurrence.start_byte}-{occurrence.end_byte}")
    print("canonical:", placeholders.canonicalize("Hello, %s!"))
    print("re-formed for a new source:",
          placeholders.reform("Hello, %s!", "Hallo, %s!", "Hello, %d!").text)


def show_plurals():
    from varnu.messages import format_message, gettext_plural_forms, parse_gettext_plural_forms

    step("Plural rules and message formats")
    header = next(line for line in (HERE / "messages.po").read_text().splitlines()
                  if "Plural-Forms" in line)
    rule = parse_gettext_plural_forms(header.split(":", 1)[1].strip().strip('"').replace("\\n", ""))
    print("messages.po plural index of 0, 1, 2:", [rule.index(n) for n in (0, 1, 2)])
    print("gettext forms for ru:", gettext_plural_forms("ru"))
    print(format_message("{n, plural, one {# Datei} other {# Dateien}}", {"n": 3}, locale="de"))


def show_po_reading():
    import glob
    import shutil
    import subprocess
    import tempfile

    from varnu._interchange_native import materialize_po
    from varnu.parsers.po import PoExtractor

    step("Reading PO: a real catalogue of this machine, made by msgunfmt")
    catalogues = sorted(glob.glob("/usr/share/locale/de/LC_MESSAGES/*.mo"))
    if shutil.which("msgunfmt") and catalogues:
        directory = tempfile.mkdtemp(prefix="varnu-demo-")
        path = f"{directory}/catalogue.po"
        po = subprocess.run(["msgunfmt", catalogues[0]], capture_output=True, check=True).stdout
        # The reader reads UTF-8; older catalogues come in other charsets.
        po = subprocess.run(["msgconv", "-t", "UTF-8"], input=po, capture_output=True,
                            check=True).stdout
        with open(path, "wb") as out:
            out.write(po)
        print("catalogue:", catalogues[0])
    else:
        directory, path = None, str(HERE / "messages.po")
        print("no installed catalogue; reading", path)
    try:
        extractor = PoExtractor(path)
        items = extractor.extract()
        for unit_id, unit in list(items)[:3]:
            print(f"  {unit_id!r}: {unit.source!r} -> {unit.target!r} ({unit.status})")
        print("language:", extractor.target_locale, "| generator:", extractor.export_origin or "-")
        document = materialize_po(path, None, None, "auto")
        print("whole document:", len(document.data), "units")
    finally:
        if directory:
            shutil.rmtree(directory, ignore_errors=True)


def show_async_bridge():
    from varnu.parsers.async_bridge import AsyncExtractionBridge

    step("Blocking extraction seen as asynchronous iteration")

    async def run():
        async with AsyncExtractionBridge(lambda: iter(["hello", "world", "!"]),
                                         batch_size=2) as items:
            print("async items:", [item async for item in items])

    asyncio.run(run())


def show_json_i18n():
    from varnu.parsers.json_i18n import JsonI18nExtractor

    step("A nested JSON i18n file with its German translations")
    extractor = JsonI18nExtractor(
        str(HERE / "strings.en.json"), "en", target_filepaths={"de": str(HERE / "strings.de.json")}
    )
    for unit_id, unit in extractor.extract():
        german = unit.targets["de"]
        print(f"{unit_id}: {unit.source!r} -> {german.text!r} ({german.status})")
    print("source", extractor.source_locale, "targets", extractor.target_locales)


def show_json_i18n_regeneration():
    import tempfile

    from varnu.data.structure import BaseStructure
    from varnu.exporters.json_i18n_regen import regenerate_json_i18n
    from varnu.parsers.json_i18n import JsonI18nExtractor

    step("Regenerating the JSON i18n file with its German translations")
    extractor = JsonI18nExtractor(
        str(HERE / "strings.en.json"), "en", target_filepaths={"de": str(HERE / "strings.de.json")}
    )
    document = BaseStructure(source_locale="en", target_locale="de", data=dict(extractor.extract()))
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "strings.de.json"
        regenerate_json_i18n(document, HERE / "strings.en.json", out, indent=2)
        print(out.read_text("utf-8"), end="")


def show_translation_memory():
    from varnu.data.structure import AdjacentContext, BaseStructure, CodePart, Data, Tags
    from varnu.data.structure import TargetData, TextPart, TranslationStatus
    from varnu.data.tag_types import TieData, TieType
    from varnu.database import connect_sync

    step("A translation memory in a throwaway PostgreSQL server")
    sys.path.insert(0, str(HERE.parent / "tests"))
    from pgcluster import Cluster, ClusterError

    try:
        cluster = Cluster.start()
    except ClusterError as error:
        print("no PostgreSQL server here, step skipped:", error)
        return
    try:
        memory = connect_sync(cluster.dsn, pool_size=2, min_size=1)
        try:
            memory.setup_sync()
            document = BaseStructure("en", None, {
                "open": Data("Open %s in a new tab", targets={
                    "de": TargetData("%s in neuem Tab öffnen", TranslationStatus.TRANSLATED),
                    "fr": TargetData("Ouvrir %s dans un nouvel onglet"),
                }),
                "save": Data("Save <b>now</b>", tags=Tags(
                    source_tag_map={"1": TieData("1", TieType("b.open"), pair_id="b"),
                                    "2": TieData("2", TieType("b.close"), pair_id="b")},
                    source_parts=[TextPart("Save "), CodePart("1"), TextPart("now"),
                                  CodePart("2")]),
                    previous_context=AdjacentContext(source="Open %s in a new tab")),
            })
            stats = memory.load_sync(document, project="demo", progress=False)
            print(f"loaded {stats.units_read} rows for {len(document.data)} units, "
                  f"{stats.units_written} written")
            data = memory.unit_sync("save")
            print(f"read back 'save': source {data.source!r}, project "
                  f"{data.extensions.get('project')!r}, previous {data.previous_context.source!r}")
            print("  source codes:", [(tie.type.value, tie.pair_id)
                                      for tie in data.tags.source_tag_map.values()])
            print("  same unit as stored:", data.tags == document.data["save"].tags)
            folded = memory.to_multilingual_document_sync(source_locale="en")
            print("multilingual document:", {key: {locale: target.text for locale, target in
                                                    unit.targets.items()}
                                              for key, unit in folded.data.items()})

            async def german_units():
                async with memory.stream(source_locale="en", target_locale="de") as units:
                    return [(key, unit.target) async for key, unit in units]

            print("streamed en -> de:", asyncio.run(german_units()))
        finally:
            memory.close_sync()
    finally:
        cluster.stop()


def show_tmx():
    from varnu._interchange_native import materialize_interchange
    from varnu.parsers.tmx.extraction import TmxExtractor
    from varnu.types.content import TagSyntax

    step("Reading a TMX file")
    extractor = TmxExtractor(str(HERE / "memory.tmx"))
    for unit_id, unit in extractor.extract(include_tags=True, tag_syntax=TagSyntax.HTML):
        targets = {locale: target.text for locale, target in unit.targets.items()}
        print(f"{unit_id}: {unit.source!r} -> {targets}")
    print(f"source {extractor.source_locale}, targets {extractor.target_locales}, "
          f"from {extractor.export_origin!r}")
    document = materialize_interchange(str(HERE / "memory.tmx"), "tmx", None, None, None, "full")
    print(f"read whole natively: {len(document.data)} units, {document.extensions['input_format']}")


def show_xliff():
    from varnu._interchange_native import materialize_interchange
    from varnu.parsers.xliff import XliffExtractor

    for name in ("catalog.xlf", "screens.xlf"):
        path = str(HERE / name)
        extractor = XliffExtractor(path)
        items = list(extractor.extract())
        step(f"Reading an XLIFF {extractor.version} file ({name})")
        for unit_id, unit in items:
            targets = {locale: target.text for locale, target in unit.targets.items()}
            plural = f", plural of {unit.plural.variant!r}" if unit.plural else ""
            notes = [comment.context for comment in unit.comments]
            codes = [code.type.value for code in unit.tags.source_tag_map.values()] if unit.tags else []
            print(f"{unit_id}: {unit.source!r} -> {targets} [{unit.status.value}{plural}] {notes} {codes}")
        print(f"source {extractor.source_locale}, targets {extractor.target_locales}")
        document = materialize_interchange(path, "xliff", None, None, None, "full")
        print(f"read whole natively: {len(document.data)} units, the same as the extractor's: "
              f"{list(document.data) == [unit_id for unit_id, _ in items]}")


def show_html_and_idml():
    import tempfile
    import zipfile

    from varnu.parsers.html import HtmlExtractor
    from varnu.parsers.idml import IdmlExtractor
    from varnu.types.content import TagSyntax

    step("Reading an HTML page")
    page = HtmlExtractor(str(HERE / "page.html"))
    for unit_id, unit in page.extract(include_tags=True, tag_syntax=TagSyntax.HTML):
        print(f"{unit_id}: {unit.source!r}")
    print(f"source locale {page.source_locale} (language {page.source_language})")

    step("Reading an IDML package")
    story = (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<idPkg:Story xmlns:idPkg="http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging">'
        '<Story Self="u1a"><ParagraphStyleRange>'
        '<CharacterStyleRange><Content>Press </Content></CharacterStyleRange>'
        '<CharacterStyleRange AppliedCharacterStyle="CharacterStyle/Bold"><Content>Start'
        '</Content></CharacterStyleRange><CharacterStyleRange><Content> now.</Content>'
        '</CharacterStyleRange></ParagraphStyleRange><ParagraphStyleRange>'
        '<CharacterStyleRange><Content>A second paragraph.</Content></CharacterStyleRange>'
        '</ParagraphStyleRange></Story></idPkg:Story>'
    )
    with tempfile.TemporaryDirectory() as directory:
        path = str(Path(directory) / "brochure.idml")
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as package:
            # As a real package starts: the stored mimetype member first.
            package.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.adobe.indesign-idml-package",
                             compress_type=zipfile.ZIP_STORED)
            package.writestr("Stories/Story_u1a.xml", story)
        reader = IdmlExtractor(path, "en-US")
        units = {}
        for unit_id, unit in reader.extract(include_tags=True, tag_syntax=TagSyntax.IDML):
            print(f"{unit_id}: {unit.source!r}")
            units[unit_id] = unit
        show_idml_export(path, units)


def show_idml_export(path, units):
    import zipfile

    from varnu.data.structure import BaseStructure, CodePart, TextPart
    from varnu.exporters.idml import export_idml

    step("Writing the IDML package translated")
    first, second = units.values()
    # The styled paragraph keeps its ranges: each takes the text of its own style.
    codes = [part for part in first.tags.source_parts if isinstance(part, CodePart)]
    first.target = "Jetzt tippen: Start"
    first.tags.target_parts = [TextPart("Jetzt tippen: "), codes[0], TextPart("Start"), codes[1]]
    first.tags.target_tag_map = dict(first.tags.source_tag_map)
    second.target = "Ein zweiter Absatz."
    out = str(Path(path).with_name("brochure.de.idml"))
    export_idml(BaseStructure("en-US", "de-DE", units), out, path)
    with zipfile.ZipFile(out) as package:
        print("members:", [(info.filename, info.compress_type) for info in package.infolist()])
        print(package.read("Stories/Story_u1a.xml").decode("utf-8"))


def show_facade():
    import tempfile

    from varnu import Varnu

    step("The document facade: a query, a fuzzy search, native JSON")
    facade = Varnu.parse(HERE / "memory.tmx")
    print("units:", facade.ids(), "| after 'greeting':", facade.next("greeting")[0])
    print("units whose German text is 'Datei speichern':", facade.where("targets.de.text", "Datei speichern"))
    for result in facade.fuzzy_find("Save a file", limit=3):
        print(f"fuzzy: {result.unit_id} scores {result.score:.3f} ({result.kind})")
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "memory.json"
        facade._write_document_json(path, resolve_placeholders=True)
        text = path.read_text(encoding="utf-8")
        print(f"native JSON, {len(text)} characters, beginning:", text.splitlines()[:3])


def _write_small_workbook(path):
    """A one-sheet workbook with a shared string, an inline string and a number, part by part."""
    import zipfile

    main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
    rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    package = "http://schemas.openxmlformats.org/package/2006/relationships"
    parts = {
        "_rels/.rels": f'<Relationships xmlns="{package}"><Relationship Id="r1" '
                       f'Type="{rel}/officeDocument" Target="xl/workbook.xml"/></Relationships>',
        "xl/workbook.xml": f'<workbook xmlns="{main}" xmlns:r="{rel}"><sheets>'
                           f'<sheet name="Strings" sheetId="1" r:id="r1"/></sheets></workbook>',
        "xl/_rels/workbook.xml.rels": f'<Relationships xmlns="{package}"><Relationship Id="r1" '
                                      f'Type="{rel}/worksheet" Target="worksheets/sheet1.xml"/></Relationships>',
        "xl/sharedStrings.xml": f'<sst xmlns="{main}"><si><t>source</t></si><si><t>fr-FR</t></si></sst>',
        "xl/worksheets/sheet1.xml": (
            f'<worksheet xmlns="{main}"><sheetData>'
            '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>'
            '<row r="2"><c r="A2" t="inlineStr"><is><t>Save</t></is></c>'
            '<c r="B2" t="inlineStr"><is><t>Enregistrer</t></is></c></row>'
            '<row r="4"><c r="A4"><v>42</v></c></row>'
            "</sheetData></worksheet>"
        ),
    }
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as out:
        for name, text in parts.items():
            out.writestr(name, text)


def show_import_files():
    import contextlib
    import io
    import json
    import tempfile

    from varnu.data.structure import BaseStructure, Data
    from varnu.exporters.varnu import _export_varnu
    import varnu.parse
    import varnu.stream

    step("Every format read so far, through varnu.parse.file (the format is detected)")
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        table = folder / "strings.csv"
        table.write_text("id,en,de\nsave,Save,Speichern\nquit,Quit,Beenden\n", encoding="utf-8")
        _write_small_workbook(folder / "strings.xlsx")
        native = folder / "memory.varnu"
        _export_varnu(BaseStructure(source_locale="en", target_locale="de",
                                    data={"hi": Data(source="Hello", target="Hallo")}), native, None)
        document = folder / "document.json"
        document.write_text(json.dumps({"source_locale": "en", "target_locale": "de",
                                        "data": {"hi": {"source": "Hello", "target": "Hallo"}}}))
        paths = [HERE / "memory.tmx", HERE / "catalog.xlf", HERE / "screens.xlf", HERE / "messages.po",
                 HERE / "strings.en.json", table, folder / "strings.xlsx", HERE / "page.html",
                 native, document]
        for path in paths:
            with contextlib.redirect_stderr(io.StringIO()) as bar:
                whole = varnu.parse.file(str(path))
            streamed = sum(1 for _ in varnu.stream.file(str(path)).items)
            shown = bar.getvalue().strip().split("\r")[-1]
            print(f"{path.name}: {len(whole.data)} units ({streamed} streamed) [{shown}]")


def show_read_api():
    import varnu.parse
    import varnu.stream

    step("The public read modules: whole, streaming, asynchronous, rows")
    memory = str(HERE / "memory.tmx")
    document = varnu.parse.tmx(memory, progress=False)
    print(f"parse.tmx: {len(document.data)} units, {document.source_locale} -> {document.target_locales}")
    streamed = varnu.stream.po(str(HERE / "messages.po"), "en")
    print(f"stream.po: header first ({streamed.target_locale}), then the units one by one:")
    for unit_id, unit in streamed.items:
        print(f"  {unit_id!r}: {unit.source!r} -> {unit.target!r}")

    async def first_units():
        async with varnu.parse.async_.xliff(str(HERE / "catalog.xlf")) as units:
            return [unit_id async for unit_id, _ in units]

    print("parse.async_.xliff:", asyncio.run(first_units()))
    print("parse.to_dict:", varnu.parse.to_dict(memory, "en", "de")[:2])
    try:
        varnu.parse.tmx(memory, mode="full")
    except TypeError as error:
        print("options are members, checked first:", error)


def show_tables():
    import tempfile

    from varnu.parsers.csv.extraction import CsvExtractor
    from varnu.parsers.xlsx.extraction import XlsxExtractor

    step("Bilingual tables: CSV and XLSX")
    reader = CsvExtractor(str(HERE / "glossary.csv"))
    for key, unit in reader.extract():
        print(f"csv  {key!r}: {unit.source!r} -> {unit.target!r} ({unit.status})")
    print(f"csv locales: {reader.source_locale} -> {reader.target_locales}")
    with tempfile.TemporaryDirectory() as tmp:
        path = str(Path(tmp) / "strings.xlsx")
        _write_small_workbook(path)
        reader = XlsxExtractor(path, "en")
        for key, unit in reader.extract():
            print(f"xlsx {key!r}: {unit.source!r} -> {unit.target!r}")
        print(f"xlsx locales: {reader.source_locale} -> {reader.target_locales}")


def show_html_export():
    import tempfile

    from varnu.data.structure import BaseStructure, TextPart
    from varnu.exporters.html import export_html
    from varnu.parsers.html import HtmlExtractor

    step("Writing a translated HTML page: the source page with only its text changed")
    units = dict(HtmlExtractor(str(HERE / "page.html")).extract(include_tags=True))
    for unit in units.values():
        # A stand-in translator: every text in upper case, the inline elements kept in place.
        unit.target = unit.source.upper()
        if unit.tags is not None:
            unit.tags.target_parts = [
                TextPart(part.value.upper()) if type(part) is TextPart else part
                for part in unit.tags.source_parts
            ]
            unit.tags.target_tag_map = dict(unit.tags.source_tag_map)
            # The target's text is what its text parts spell; the codes are rendered from the map.
            unit.target = "".join(
                part.value for part in unit.tags.target_parts if type(part) is TextPart
            )
    document = BaseStructure(source_locale="en", target_locale="de", data=units)
    with tempfile.TemporaryDirectory() as tmp:
        output = Path(tmp) / "page.de.html"
        export_html(document, output, HERE / "page.html")
        print(output.read_text(encoding="utf-8"))


def _system_catalogue(folder):
    """A German catalogue of this machine as gettext's own msgunfmt gives it back, written into
    ``folder``; the bundled messages.po when there is none."""
    import glob
    import shutil
    import subprocess

    installed = sorted(glob.glob("/usr/share/locale/de/LC_MESSAGES/*.mo"))
    if not installed or shutil.which("msgunfmt") is None:
        return HERE / "messages.po"
    source = folder / "system.po"
    source.write_bytes(subprocess.run(["msgunfmt", installed[0]], capture_output=True,
                                      check=True).stdout)
    print("catalogue:", installed[0])
    return source


def show_table_export():
    import csv
    import tempfile

    import varnu.parse
    from varnu.exporters.csv import export_csv
    from varnu.exporters.xlsx import export_xlsx
    from varnu.parsers.xlsx.extraction import XlsxExtractor

    step("Writing tables: a real catalogue as CSV and XLSX, read back")
    with tempfile.TemporaryDirectory() as tmp:
        document = varnu.parse.po(str(_system_catalogue(Path(tmp))), "en", "de", progress=False)
        print(f"{len(document.data)} units, {document.source_locale} -> {document.target_locale}")
        csv_path = Path(tmp) / "catalogue.csv"
        export_csv(document, csv_path)
        with open(csv_path, newline="", encoding="utf-8") as stream:
            for row in list(csv.reader(stream))[:4]:
                print("csv ", row)
        xlsx_path = Path(tmp) / "catalogue.xlsx"
        export_xlsx(document, xlsx_path)
        reader = XlsxExtractor(str(xlsx_path), document.source_locale)
        for count, (key, unit) in enumerate(reader.extract()):
            if count == 3:
                break
            print(f"xlsx {key!r}: {unit.source!r} -> {unit.target!r} ({unit.status})")


def show_po_export():
    import shutil
    import subprocess
    import tempfile

    import varnu.parse
    from varnu.exporters.po import export_po

    step("Writing PO: the XLIFF catalogue as PO, checked by gettext's msgfmt -c")
    document = varnu.parse.xliff(str(HERE / "catalog.xlf"), progress=False)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "catalog.po"
        export_po(document, path)
        print(path.read_text(encoding="utf-8").rstrip())
        if shutil.which("msgfmt") is None:
            print("msgfmt is not installed (make deps installs gettext)")
            return
        checked = subprocess.run(["msgfmt", "-c", "--statistics", "-o", "/dev/null", str(path)],
                                 capture_output=True, text=True)
        print("msgfmt -c:", "accepted" if checked.returncode == 0 else "refused",
              checked.stderr.strip().splitlines()[-1] if checked.stderr.strip() else "")



def show_tmx_xliff_export():
    import tempfile

    import varnu.parse
    from varnu.exporters.tmx import export_tmx
    from varnu.exporters.xliff import export_xliff

    step("Writing TMX and XLIFF: a real catalogue converted, read back")
    with tempfile.TemporaryDirectory() as tmp:
        document = varnu.parse.po(str(_system_catalogue(Path(tmp))), "en", "de", progress=False)
        print(f"{len(document.data)} units, {document.source_locale} -> {document.target_locale}")
        for name, export in (("catalogue.tmx", export_tmx), ("catalogue.xlf", export_xliff)):
            path = Path(tmp) / name
            export(document, path)
            read = varnu.parse.tmx if name.endswith(".tmx") else varnu.parse.xliff
            options = {"target_language": "de"} if name.endswith(".tmx") else {}
            back = read(str(path), progress=False, **options)
            print(f"{name}: {path.stat().st_size} bytes, {len(back.data)} units read back")
            for key, unit in list(back.data.items())[:3]:
                target = unit.targets["de"].text if "de" in unit.targets else unit.target
                print(f"  {key!r}: {unit.source!r} -> {target!r} ({unit.status})")


def show_po_regeneration():
    import dataclasses
    import glob
    import shutil
    import subprocess
    import tempfile

    import varnu.parse
    from varnu.exporters.regen import regen_po

    step("Regenerating PO: a real catalogue with a few translations filled in, nothing else moved")
    with tempfile.TemporaryDirectory() as tmp:
        source = HERE / "messages.po"
        installed = sorted(glob.glob("/usr/share/locale/de/LC_MESSAGES/*.mo"))
        if installed and shutil.which("msgunfmt"):
            source = Path(tmp) / "system.po"
            source.write_bytes(subprocess.run(["msgunfmt", installed[-1]], capture_output=True,
                                              check=True).stdout)
            print("catalogue:", installed[-1])
        document = varnu.parse.po(str(source), "en", "de", progress=False)
        # Short one-line messages, so that msgfmt -c has nothing to say about line feeds.
        filled = [unit_id for unit_id, unit in document.data.items()
                  if unit.target and "\n" not in unit.source and len(unit.source) < 60][:3]
        for unit_id in filled:
            unit = document.data[unit_id]
            document.data[unit_id] = dataclasses.replace(unit, target="[neu] " + (unit.target or ""))
        out = Path(tmp) / "regenerated.po"
        regen_po(document, source, out)
        before = source.read_text(encoding="utf-8").splitlines()
        after = out.read_text(encoding="utf-8").splitlines()
        changed = [line for line in after if line not in set(before)]
        print(f"{len(document.data)} units, {len(filled)} translations filled; "
              f"{len(changed)} of {len(after)} lines differ:")
        for line in changed:
            print("  " + line[:100])
        if shutil.which("msgfmt"):
            checked = subprocess.run(["msgfmt", "-c", "-o", "/dev/null", str(out)], capture_output=True)
            print("msgfmt -c:", "accepted" if checked.returncode == 0 else "refused")
        back = varnu.parse.po(str(out), "en", "de", progress=False)
        print("read back:", [back.data[unit_id].target for unit_id in filled])
def show_conversion():
    import tempfile

    import varnu.convert

    step("Converting file to file: memory.tmx to XLIFF with varnu.convert.tmx_to_xliff")
    with tempfile.TemporaryDirectory() as tmp:
        target = Path(tmp) / "memory.xlf"
        stats = varnu.convert.tmx_to_xliff(str(HERE / "memory.tmx"), str(target))
        print(f"units read {stats.units_read}, written {stats.units_written}, "
              f"{stats.input_bytes} bytes in, {stats.output_bytes} bytes out, {stats.seconds * 1000:.1f} ms")
        print(target.read_text(encoding="utf-8").splitlines()[2].strip())
        back = Path(tmp) / "back.tmx"
        print("and back:", varnu.convert.tmx_to_tmx(str(HERE / "memory.tmx"), str(back)))
def show_office():
    step("DOCX and PPTX read in process (examples/make_office_samples.py wrote both)")
    from varnu.importers import import_docx, stream_pptx
    from varnu.office import process as office_worker

    os.environ["VARNU_OFFICE_BACKEND"] = "inprocess"
    try:
        document = import_docx(HERE / "sample.docx", "en", progress=False)
        for unit_id, unit in list(document.data.items())[:3]:
            print(f"  {unit_id}: {unit.source!r}")
        print("  fingerprint:", document.extensions["office.source_fingerprint"][:23] + "...")
        for unit_id, unit in list(stream_pptx(HERE / "sample.pptx", "en").items)[:4]:
            print(f"  {unit_id}: {unit.source!r} ({unit.extensions['office.area']})")
    finally:
        del os.environ["VARNU_OFFICE_BACKEND"]

    step("The same DOCX read and translated through the varnu-office worker (make build placed it)")
    if not office_worker.worker_available():
        print("  no worker executable: every Office operation stays in process")
        return
    import varnu.exporters

    document = import_docx(HERE / "sample.docx", "en", "de", progress=False)
    print("  worker", document.extensions["office.worker_version"], "protocol",
          document.extensions["office.protocol_version"], "pid", office_worker._persistent_worker_pid())
    for unit in document.data.values():
        unit.target = "[de] " + unit.source
    with tempfile.TemporaryDirectory() as tmp:
        output = Path(tmp) / "sample.de.docx"
        result = varnu.exporters.export_docx(document, output, HERE / "sample.docx")
        print(f"  wrote {result.units_written} units, {output.stat().st_size} bytes")
        again = import_docx(output, "de", progress=False)
        for unit_id, unit in list(again.data.items())[:3]:
            print(f"  {unit_id}: {unit.source!r}")


def show_office_export():
    step("Translated DOCX and PPTX packages, one per target locale (through the worker when it is built)")
    import tempfile

    from varnu.data.structure import BaseStructure, TargetData
    from varnu.exporters import export_docx, export_pptx
    from varnu.importers import import_docx, import_pptx

    with tempfile.TemporaryDirectory() as tmp:
        for name, reader, writer in (("sample.docx", import_docx, export_docx),
                                     ("sample.pptx", import_pptx, export_pptx)):
            read = reader(HERE / name, "en", progress=False)
            document = BaseStructure(source_locale="en", target_locale=None, target_locales=("de", "fr"),
                                     data=read.data, extensions=dict(read.extensions))
            for unit in document.data.values():
                unit.targets = {"de": TargetData(text="[de] " + unit.source), "fr": TargetData(text="[fr] " + unit.source)}
            out = Path(tmp) / name.replace(".", "-")
            result = writer(document, out)
            print(f"  {name}: {sorted(p.name for p in out.iterdir())}, {result.units_written} units written,"
                  f" {result.output_bytes} bytes")
            first_id = next(iter(document.data))
            for locale in ("de", "fr"):
                back = reader(out / f"{locale}{Path(name).suffix}", "en", progress=False)
                print(f"    {locale}: {first_id} = {back.data[first_id].source!r}")


def main():
    show_package()
    show_detection()
    document = show_model()
    show_rendering()
    show_targets(document)
    show_streaming_split()
    show_placeholders()
    show_plurals()
    show_po_reading()
    show_async_bridge()
    show_json_i18n()
    show_json_i18n_regeneration()
    show_tables()
    show_table_export()
    show_po_export()
    show_po_regeneration()
    show_tmx_xliff_export()
    show_conversion()
    show_translation_memory()
    show_tmx()
    show_xliff()
    show_html_and_idml()
    show_html_export()
    show_import_files()
    show_read_api()
    show_facade()
    show_office()
    show_office_export()


if __name__ == "__main__":
    main()
