"""The parameter lists of the writers and regenerations, written once.

The public write API, its asynchronous twin, the exporter namespaces and the regeneration module
all take these texts, so a writer has the same parameters and defaults wherever it is reached.
"""

__all__ = ["DESCRIPTIONS", "ENTRY_DESCRIPTIONS", "REGENERATIONS", "Row", "WRITERS", "row"]

_TABLE = (
    "header_style='generic', write_header=True, source_column_name='', target_column_name='', "
    "include_id=True, include_status=True, include_comment=True, include_target=True, column_order=(), "
    "resolve_placeholders=True"
)
_OFFICE = "target_locale=None, options=None, resolve_placeholders=True"



class Row:
    """One writer or regeneration: everything each of its faces is compiled from.

    ``kind`` is "write" or "regen"; ``entry`` the public function of the exporter package (or of
    the regeneration module); ``module`` and ``body`` the module that holds the work and the name
    of its body, which takes the parameters (positional ones by position, keyword-only ones by
    name) and ``cancellation`` by name and checks nothing; ``result`` what a call gives ("none"
    or "office"); ``suffixes`` the output file names the facade writes with it; ``source`` the
    extension key naming the package or page it rebuilds; ``native`` whether the document's
    proxy offers the job to the native interchange library first; ``checks`` the parameters whose
    check in the module's own entry points is another entry of the check table than their name's
    (None: handed on unchecked); ``hands`` for a regeneration that another component does, that
    component as (module, name, its positional arguments in its order): the blocking entry calls
    it, the twin awaits its ``_async`` twin, keyword-only options passed on by name.

    A row unpacks as (name, parameters, entry, whether it gives the Office result).
    """

    __slots__ = ("kind", "name", "parameters", "entry", "module", "body", "result", "suffixes", "source",
                 "native", "checks", "hands")

    def __init__(self, kind, name, parameters, entry, module, body, *, result="none", suffixes=(), source=None,
                 native=False, checks=None, hands=None):
        self.kind = kind
        self.name = name
        self.parameters = parameters
        self.entry = entry
        self.module = module
        self.body = body
        self.result = result
        self.suffixes = suffixes
        self.source = source
        self.native = native
        self.checks = checks or {}
        self.hands = hands

    @property
    def office(self):
        return self.result == "office"

    def __iter__(self):
        return iter((self.name, self.parameters, self.entry, self.office))

    def __repr__(self):
        return "<%s row %s>" % (self.kind, self.name)


def _writer(name, parameters, entry, module, body, **row):
    return Row("write", name, "document, filepath" + parameters, entry, "varnu.exporters." + module, body, **row)


# The module entry points accept a document of a subclass of the two document classes.
_ANY_DOCUMENT = {"document": "document or subclass"}
_HTML_PATHS = {**_ANY_DOCUMENT, "filepath": "path", "source_html": "path or None"}
_OFFICE_ROW = {"result": "office", "checks": {"document": None, "options": "options or subclass"}}

# The writers, in the order of the namespaces of the exporter package.
WRITERS = (
    _writer("csv", ", *, " + _TABLE, "export_csv", "csv", "_export_csv", suffixes=(".csv",), checks=_ANY_DOCUMENT),
    _writer("html", ", source_html=None, *, resolve_placeholders=True", "export_html", "html", "_export_html",
            suffixes=(".html", ".htm"), source="source_html", checks=_HTML_PATHS),
    _writer("idml", ", source_idml, *, resolve_placeholders=True", "export_idml", "idml", "_export_idml",
            suffixes=(".idml",), source="source_idml", checks=_ANY_DOCUMENT),
    _writer("docx", ", source_docx=None, *, " + _OFFICE, "export_docx", "docx", "_export_docx",
            suffixes=(".docx",), source="source_docx", **_OFFICE_ROW),
    _writer("json", ", nested=True, *, resolve_placeholders=True", "export_json_i18n", "json_i18n",
            "_cancellable_body", checks=_ANY_DOCUMENT),
    _writer("json_i18n", ", nested=True, *, resolve_placeholders=True", "export_json_i18n", "json_i18n",
            "_cancellable_body", suffixes=(".json",), checks=_ANY_DOCUMENT),
    _writer("varnu", ", *, resolve_placeholders=True", "export_varnu", "varnu", "_project_and_export",
            suffixes=(".varnu",), checks=_ANY_DOCUMENT),
    _writer("po", ", *, resolve_placeholders=True", "export_po", "po", "_project_and_export",
            suffixes=(".po", ".pot"), checks=_ANY_DOCUMENT),
    _writer("pptx", ", source_pptx=None, *, " + _OFFICE, "export_pptx", "pptx", "_export_pptx",
            suffixes=(".pptx",), source="source_pptx", **_OFFICE_ROW),
    _writer("tmx", ", *, resolve_placeholders=True", "export_tmx", "tmx", "_cancellable_body", suffixes=(".tmx",),
            native=True, checks=_ANY_DOCUMENT),
    _writer("xliff", ", *, group_by_resource=False, resolve_placeholders=True", "export_xliff", "xliff",
            "_single_body", suffixes=(".xlf", ".xliff"), native=True, checks=_ANY_DOCUMENT),
    Row("write", "xliff_targets", "documents, filepath, *, group_by_resource=False, resolve_placeholders=True",
        "export_xliff_targets", "varnu.exporters.xliff", "_targets_body",
        # The entries are checked by the body, on the worker for the twin.
        checks={"documents": None}),
    _writer("xlsx", ", *, " + _TABLE, "export_xlsx", "xlsx", "_export_xlsx", suffixes=(".xlsx",),
            checks=_ANY_DOCUMENT),
)

_TABULAR = (
    "target_locale=None, source_locale='', header_mode='auto', include_header_as_data=False, "
    "source_column='auto', target_column='auto', target_columns=None, id_column='auto', "
    "status_column='auto', comment_column='auto', "
)
_TABULAR_END = "preserve_extra_columns=True, strict_language_headers=True, resolve_placeholders=True"
_FILES = "document, original_filepath, output_path, *, "

def _regeneration(name, parameters, entry, office=False, hands=None):
    return Row("regen", name, _FILES + parameters, entry, "varnu.exporters.regen", entry,
               result="office" if office else "none", hands=hands)


# The exporters take the output first and the original as their source.
_AS_SOURCE = "document, output_path, original_filepath"
_JSON_I18N = "target_locale=None, indent=2, resolve_placeholders=True"
_HANDS_JSON_I18N = ("varnu.exporters.regen", "_regen_json_i18n", "document, original_filepath, output_path")


# The regenerations, in the order of the regeneration proxy.
REGENERATIONS = (
    _regeneration("csv", _TABULAR + _TABULAR_END, "regen_csv"),
    _regeneration("xlsx", _TABULAR + "sheet_name='', sheet_index=0, " + _TABULAR_END, "regen_xlsx"),
    _regeneration("xliff", "target_locale=None, resolve_placeholders=True", "regen_xliff"),
    _regeneration("tmx", "target_locale=None, resolve_placeholders=True", "regen_tmx"),
    _regeneration("po", "target_locale=None, resolve_placeholders=True", "regen_po"),
    _regeneration("json_i18n", _JSON_I18N, "regen_json_i18n", hands=_HANDS_JSON_I18N),
    _regeneration("json", _JSON_I18N, "regen_json_i18n", hands=_HANDS_JSON_I18N),
    _regeneration("html", "resolve_placeholders=True", "regen_html",
                  hands=("varnu.exporters.html", "export_html", _AS_SOURCE)),
    _regeneration("idml", "resolve_placeholders=True", "regen_idml",
                  hands=("varnu.exporters.idml", "export_idml", _AS_SOURCE)),
    # DOCX regeneration runs with the default Office options: it takes none to hand on.
    _regeneration("docx", "target_locale=None, resolve_placeholders=True", "regen_docx", True,
                  hands=("varnu.exporters.docx", "export_docx", _AS_SOURCE)),
    _regeneration("pptx", "target_locale=None, options=None, resolve_placeholders=True", "regen_pptx", True,
                  hands=("varnu.exporters.pptx", "export_pptx", _AS_SOURCE)),
)

_ATOMIC = (" Arguments are checked before anything is written; the output is replaced only when the "
           "whole of it was written.")
_COPY = " of the original ``original_filepath`` at ``output_path``: only its translations change."

# What each writer and regeneration does, shown by help() beneath the signature; keyed by
# ("write" or "regen", name).
DESCRIPTIONS = {
    ("write", "csv"): "Write ``document`` as a CSV table at ``filepath``.",
    ("write", "xlsx"): "Write ``document`` as a one-sheet XLSX workbook at ``filepath``.",
    ("write", "tmx"): "Write ``document`` as a TMX 1.4 file at ``filepath``.",
    ("write", "xliff"): "Write ``document`` as an XLIFF 1.2 file at ``filepath``.",
    ("write", "xliff_targets"): "Write the documents of ``documents`` (locale to document) as one XLIFF 1.2 file.",
    ("write", "html"): ("Write ``document`` as HTML at ``filepath``: a translated copy of ``source_html`` "
                        "when given, else a minimal page; one file per target locale when none is selected."),
    ("write", "po"): ("Write ``document`` as PO at ``filepath`` (a directory of ``<locale>.po`` files when no "
                      "target locale is selected and the document names several)."),
    ("write", "json"): "Write ``document`` as a JSON i18n file (or one file per target locale) at ``filepath``.",
    ("write", "json_i18n"): "Write ``document`` as a JSON i18n file (or one file per target locale) at ``filepath``.",
    ("write", "varnu"): "Write ``document`` as a native line file at ``filepath``.",
    ("write", "idml"): "Write ``document``'s translations into a copy of the IDML package ``source_idml``.",
    ("write", "docx"): ("Write ``document``'s translations into a copy of ``source_docx`` (or of the package "
                        "the document was read from) at ``filepath``; gives the ``OfficeExportResult``."),
    ("write", "pptx"): ("Write ``document``'s translations into a copy of ``source_pptx`` (or of the package "
                        "the document was read from) at ``filepath``; gives the ``OfficeExportResult``."),
    ("regen", "csv"): "A translated copy" + _COPY,
    ("regen", "xlsx"): "A translated copy of one worksheet" + _COPY,
    ("regen", "xliff"): "A translated copy" + _COPY,
    ("regen", "tmx"): "A translated copy" + _COPY,
    ("regen", "po"): "A translated copy" + _COPY,
    ("regen", "json_i18n"): "A translated copy" + _COPY,
    ("regen", "json"): "A translated copy" + _COPY,
    ("regen", "html"): "A translated copy" + _COPY,
    ("regen", "idml"): "A translated copy" + _COPY,
    ("regen", "docx"): "A translated copy" + _COPY + " Gives the ``OfficeExportResult``.",
    ("regen", "pptx"): "A translated copy" + _COPY + " Gives the ``OfficeExportResult``.",
}
DESCRIPTIONS = {key: text + _ATOMIC for key, text in DESCRIPTIONS.items()}

# The help texts of the regeneration modules' own entry points, where they say more than the
# public function's; their twins say they are the twin.
ENTRY_DESCRIPTIONS = {
    ("regen", "csv"): (
        "Writes the CSV table ``original_filepath`` again at ``output_path`` with the document's\n"
        "translations in its target cells."
    ),
    ("regen", "xlsx"): (
        "Writes the XLSX workbook ``original_filepath`` again at ``output_path`` with the document's\n"
        "translations in the chosen worksheet's target cells."
    ),
    ("regen", "tmx"): (
        "Writes the TMX file ``original_filepath`` again at ``output_path`` with the segments of its\n"
        "target-language variants replaced by the document's translations."
    ),
    ("regen", "xliff"): (
        "Writes the XLIFF file ``original_filepath`` again at ``output_path`` with the targets of its\n"
        "translation units rebuilt from the document's translations."
    ),
    ("regen", "po"): (
        "Writes the PO file ``original_filepath`` again at ``output_path`` with the translations of the\n"
        "entries that ``document`` translates replaced; every other line is carried over as it stands."
    ),
}


_ROWS = {(row.kind, row.name): row for row in WRITERS + REGENERATIONS}


def row(kind, name):
    """The row of the writer (``kind`` "write") or regeneration ("regen") ``name``."""
    return _ROWS[kind, name]
