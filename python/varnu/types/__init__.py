"""The shared type namespace: the records, vocabularies and rendering functions of the document
model under one short path, each the very object of its home module.

The package also holds the content model (``varnu.types.content``) and the match result
(``varnu.types.match``), which the readers import for themselves; importing those must not load
the placeholder engine or the target split. So the names below are bound when the first of them
is asked for, all at once, every home module loaded in the order listed.
"""

from varnu._api import import_module

# Home module -> the names taken from it.
_SOURCES = (
    ("varnu.data.interchange_types", ("DEFAULT_DICT_FIELDS", "DictField", "StringMode", "TranslationRow")),
    ("varnu.data.structure", (
        "AdjacentContext", "BaseStructure", "CodePart", "Comment", "ConversionStats", "Data", "Meta",
        "Origin", "Plural", "PluralCategory", "StreamingStructure", "Tags", "TargetData", "TargetTags",
        "TextPart", "TranslationStatus",
    )),
    ("varnu.data.tag_types", ("TieData", "TieType")),
    ("varnu.data.targets", ("StreamingTargetSplit",)),
    ("varnu.placeholders", (
        "CanonicalPlaceholderText", "PlaceholderOccurrence", "PlaceholderProjection", "PlaceholderRole",
        "PlaceholderSyntax", "PlaceholderValueType", "ReformedTarget",
    )),
    ("varnu.types.content", (
        "ConversionDiagnostic", "ConversionOutcome", "ConversionReport", "InlineCode", "InlineCodeKind",
        "InlineSemantic", "NativeCode", "Segment", "TagAttribute", "TagIntegrityError", "TagSyntax",
        "UnsupportedTagPolicy", "iter_rendered", "legacy_parts_match_text", "render_segment",
        "segment_from_legacy",
    )),
    ("varnu.types.match", ("MatchResult",)),
)

__all__ = [name for _module, names in _SOURCES for name in names]
_NAMES = frozenset(__all__)


def _bind_all():
    namespace = globals()
    for module_name, names in _SOURCES:
        module = import_module(module_name)
        for name in names:
            namespace[name] = getattr(module, name)


def __getattr__(name):
    if name in _NAMES:
        _bind_all()
        return globals()[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(set(globals()) | _NAMES)
