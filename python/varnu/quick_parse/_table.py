"""The quick conversions' parameter lists and targets, shared by the blocking and coroutine forms."""

from varnu._typecheck import check_str
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

# The conversions' public names, in the modules' listing order.
NAMES = [
    "csv_to_xliff", "tmx_from_json", "tmx_to_csv", "tmx_to_json", "tmx_to_tmx", "tmx_to_xliff",
    "xliff_from_json", "xlsx_to_xliff",
]

# `source` and `target` of the TMX and table conversions are text paths; the other paths pass.
PATHS = {"source": check_str, "target": check_str}
DEFAULTS = {"TagSyntax": TagSyntax, "UnsupportedTagPolicy": UnsupportedTagPolicy}

TO_JSON = (
    "source, output, *, source_language=None, target_language=None, include_tags=False, "
    "tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True, "
    "inline_placeholders=True, placeholder_syntaxes=None"
)
TMX = "source, target, *, source_language=None, target_language=None"
TABLE = "source, target, *, source_locale='', target_locale=None, progress=True"

# (name, parameters, function of varnu.importers, whether it gives counters), after tmx_to_json.
CONVERSIONS = (
    ("tmx_to_csv", TMX, "convert_tmx_to_csv", True),
    ("tmx_to_tmx", TMX, "convert_tmx_to_tmx", True),
    ("tmx_to_xliff", TMX, "convert_tmx_to_xliff", True),
    ("csv_to_xliff", TABLE, "convert_csv_to_xliff", False),
    ("xlsx_to_xliff", TABLE, "convert_xlsx_to_xliff", False),
)


async def json_lines(source, output, **options):
    """The JSON-lines export of ``source``: default fields, the read options as given."""
    from varnu.io.stream_json import write_varnu_json_stream

    return await write_varnu_json_stream(source, output, None, **options)
