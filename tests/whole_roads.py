"""The two whole-document roads of TMX and XLIFF held to one document: the reader road (taken
with the progress bar) and the native road (taken without it). By design the native road leaves
out two steps of the XLIFF reader road, the identity merge of a unit's copies across file
elements and the folding of a single target locale into each unit; the comparison applies
exactly those two steps to the native document, and nothing else may differ."""

import varnu.importers as im
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

# The reader projection's defaults, and inline codes rendered in another syntax: the reader road
# projects each unit before it merges, the native road after.
ROAD_OPTIONS = [
    {},
    dict(include_tags=True, tag_syntax=TagSyntax.HTML, unsupported_tags=UnsupportedTagPolicy.PLACEHOLDER),
]
ROAD_OPTION_IDS = ["defaults", "tags as html"]


def with_reader_road_steps(document):
    """``document`` after the XLIFF reader road's identity merge and single-target folding."""
    if len(document.target_locales) >= 2:
        document.data = im._merge_xliff_identities(document.data)
    if len(document.target_locales) == 1 and document.target_locale is not None:
        im._collapse_single_target(document.data, document.target_locale)
    return document


def _outcome(read, path, progress, options):
    try:
        return read(path, progress=progress, **options)
    except Exception as error:
        return type(error), str(error)


def assert_whole_roads_agree(kind, path, **options):
    """Reads ``path`` both ways: the same document, or the same error."""
    read = im.import_tmx if kind == "tmx" else im.import_xliff
    reader = _outcome(read, path, True, options)
    native = _outcome(read, path, False, options)
    if isinstance(reader, tuple) or isinstance(native, tuple):
        assert native == reader
        return
    if kind == "xliff":
        native = with_reader_road_steps(native)
    assert list(native.data) == list(reader.data)
    assert native == reader
