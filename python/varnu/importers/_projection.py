"""The projection of units a native reader returned unprojected, and the tag syntax each format's
units carry.

Every road below an entry point takes the projection options as the entry point checked them:
a dictionary of the six keywords, never checked again."""

from __future__ import annotations

from varnu._typecheck import check_dict, check_str, qualified_name, type_error
from varnu.data.structure import BaseStructure
from varnu.importers._collect import _collector_paused
from varnu.parsers.projection import checked_unit_map, project_checked
from varnu.types.content import TagSyntax


def _native_syntax_for_extensions(extensions):
    check_dict(extensions)
    input_format = check_str(extensions.get("input_format", ""))
    if input_format == "tmx":
        return TagSyntax.TMX_14
    if input_format == "xliff":
        return _xliff_native_syntax(extensions)
    return _OTHER_NATIVE_SYNTAXES.get(input_format, TagSyntax.HTML)


_OTHER_NATIVE_SYNTAXES = {"idml": TagSyntax.IDML, "docx": TagSyntax.DOCX, "pptx": TagSyntax.PPTX}


def _xliff_native_syntax(extensions):
    check_dict(extensions)
    version = check_str(extensions.get("xliff_version", "1.2"))
    if version.startswith("2.1"):
        return TagSyntax.XLIFF_21
    if version.startswith("2"):
        return TagSyntax.XLIFF_20
    return TagSyntax.XLIFF_12


def _project(items, native_syntax, projection):
    """The lazy projection of ``items``, whose units carry ``native_syntax``."""
    return project_checked(
        items, projection["include_tags"], projection["tag_syntax"], native_syntax,
        projection["unsupported_tags"], projection["runtime_placeholders"], projection["inline_placeholders"],
        projection["placeholder_syntaxes"],
    )


def _project_data_dict(data, native_syntax, projection):
    check_dict(data)
    with _collector_paused():
        return checked_unit_map(data, None, dict(projection, native_syntax=native_syntax))


def _project_materialized(document, *, native_syntax, **projection):
    if type(document) is not BaseStructure:
        raise type_error(qualified_name(BaseStructure), document)
    # Stored before the collector runs again: the document settles the projected units.
    with _collector_paused():
        document.data = _project_data_dict(document.data, native_syntax, projection)
    return document


def _project_noted(document, unsettled, native_syntax, projection):
    """`_project_materialized` for a document whose reader noted the ids of the only units the
    projection may change or refuse."""
    if type(document) is not BaseStructure:
        raise type_error(qualified_name(BaseStructure), document)
    data = check_dict(document.data)
    if not unsettled:
        # The reader projected every unit in place: its map is the projection. Stored again, it
        # settles what the reader left in the collector's view, without a copy of the map.
        with _collector_paused():
            document.data = data
        return document
    with _collector_paused():
        projected = checked_unit_map(data, unsettled, dict(projection, native_syntax=native_syntax))
        # The units replaced by their projections go first: what they shared with those is then
        # held by the projections alone, and the document settles them before the collector
        # runs again.
        del data
        document.data = projected
    return document
