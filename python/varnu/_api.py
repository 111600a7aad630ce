"""The package's public-name table and its lazy resolution."""

import sys


def import_module(name):
    """The module ``name``, imported if it is not yet: importlib's own function without
    loading importlib, which importing the package would otherwise be most of."""
    __import__(name)
    return sys.modules[name]


PUBLIC_NAMES = [
    "Varnu",
    "async_",
    "convert",
    "database",
    "export",
    "parse",
    "placeholders",
    "stream",
    "types",
    "write",
]

_PUBLIC_MODULES = frozenset(
    {"async_", "convert", "database", "export", "parse", "placeholders", "stream", "types", "write"}
)

_LEGACY_MODULES = frozenset({"db", "exporters", "io", "office", "parsers", "quick_parse"})

_STRUCTURE = "varnu.data.structure"
_TAG_TYPES = "varnu.data.tag_types"

_LEGACY_TYPES = {
    "AdjacentContext": (_STRUCTURE, "AdjacentContext"),
    "BaseStructure": (_STRUCTURE, "BaseStructure"),
    "CodePart": (_STRUCTURE, "CodePart"),
    "Comment": (_STRUCTURE, "Comment"),
    "ConversionStats": (_STRUCTURE, "ConversionStats"),
    "Data": (_STRUCTURE, "Data"),
    "MatchResult": ("varnu.logic", "MatchResult"),
    "Meta": (_STRUCTURE, "Meta"),
    "Origin": (_STRUCTURE, "Origin"),
    "Plural": (_STRUCTURE, "Plural"),
    "PluralCategory": (_STRUCTURE, "PluralCategory"),
    "SegmentPart": (_STRUCTURE, "SegmentPart"),
    "StreamingStructure": (_STRUCTURE, "StreamingStructure"),
    "Tags": (_STRUCTURE, "Tags"),
    "TargetData": (_STRUCTURE, "TargetData"),
    "TargetTags": (_STRUCTURE, "TargetTags"),
    "TextPart": (_STRUCTURE, "TextPart"),
    "TieData": (_TAG_TYPES, "TieData"),
    "TieType": (_TAG_TYPES, "TieType"),
    "TranslationStatus": (_STRUCTURE, "TranslationStatus"),
}


def get_attribute(name):
    """Return what the package root offers under ``name``; nothing is cached here."""
    if not isinstance(name, str):
        from varnu._typecheck import type_error

        raise type_error("str", name)
    if name == "Varnu":
        return import_module("varnu.logic").Varnu
    if name in _PUBLIC_MODULES or name in _LEGACY_MODULES:
        return import_module("varnu." + name)
    entry = _LEGACY_TYPES.get(name)
    if entry is not None:
        module_name, attribute = entry
        return getattr(import_module(module_name), attribute)
    raise AttributeError(name)


def public_dir():
    """The package's listing: a fresh list, so callers may change it freely."""
    return list(PUBLIC_NAMES)
