"""The per-format asynchronous reads, one definition for ``varnu.parse.async_`` and
``varnu.stream.async_``, which offer them under the same names.

Each is a plain function: it checks its arguments, lets the import pipeline do what it does at
call time (detect the format, check the XML root, build the tabular options, read the PO mode,
construct the reader) and returns the pipeline's ``AsyncExtractionBridge`` of (unit id, unit)
pairs at once. Nothing is read until the first item is asked for.
"""

from varnu._read_functions import (
    json_i18n_reader,
    locale_reader,
    office_reader,
    path_reader,
    po_reader,
    table_reader,
    tmx_reader,
)

file = path_reader(__name__, "file", "import_file_async",
                   "The units of a file of any format found by detection (done by the call).")
varnu = path_reader(__name__, "varnu", "import_varnu_async", "The units of a native line-format file.")
varnu_json = path_reader(__name__, "varnu_json", "import_varnu_json_async",
                         "The units of a native JSON document.")
tmx = tmx_reader(__name__, "tmx", "import_tmx_async",
                 "The units of a TMX file; the call checks the root element and opens the reader.")
xliff = path_reader(__name__, "xliff", "import_xliff_async",
                    "The units of an XLIFF file; the call checks the root element and opens the reader.")
csv = table_reader(__name__, "csv", "import_csv_async",
                   "The units of a CSV table; the call builds the table's options.", sheets=False)
xlsx = table_reader(__name__, "xlsx", "import_xlsx_async",
                    "The units of one sheet of an XLSX workbook; the call builds its table options.",
                    sheets=True)
html = locale_reader(__name__, "html", "import_html_async",
                     "The units of an HTML page; the call constructs the reader.")
po = po_reader(__name__, "po", "import_po_async",
               "The entries of a PO file; the call reads ``mode`` (a member or its text).")
json_i18n = json_i18n_reader(__name__, "json_i18n", "import_json_i18n_async",
                             "The keys of a JSON i18n file and its companion files; the call constructs "
                             "the reader.")
idml = locale_reader(__name__, "idml", "import_idml_async",
                     "The units of an IDML package; the call constructs the reader.")
docx = office_reader(__name__, "docx", "import_docx_async",
                     "The units of a DOCX package (a path, a path object or the package's bytes).")
pptx = office_reader(__name__, "pptx", "import_pptx_async",
                     "The units of a PPTX package (a path, a path object or the package's bytes).")
