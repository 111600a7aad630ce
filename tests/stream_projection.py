"""What the tests of the streamed reads' placeholder projection share: segment texts with and
without placeholders, the projection options they are read with, and the reference the streamed
units are held to (the reader projection over the raw units, one at a time)."""

import gc

from varnu.parsers.projection import project_items
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

SEGMENTS = [
    ("Open %s from folder {n}", "%s aus Ordner {n} oeffnen"),
    ("Deleted {{0}} items in project {n}", "{{0}} Elemente in Projekt {n} geloescht"),
    ("Welcome back, {{name}}: {n} new messages", "Willkommen zurueck, {{name}}: {n} neue Nachrichten"),
    ("Copied %1$d of %2$d files to disk {n}", "%1$d von %2$d Dateien auf Datentraeger {n} kopiert"),
    ("Save document {n}", "Dokument {n} speichern"),
]


def texts(n, step):
    """Source and target of unit ``n``: with a placeholder in one unit of ``step``."""
    source, target = SEGMENTS[n % 4] if n % step == 0 else SEGMENTS[4]
    return source.format(n=n), target.format(n=n)


OPTIONS = {
    "defaults": {},
    "runtime only": dict(inline_placeholders=False),
    "inline only": dict(runtime_placeholders=False),
    "one dialect": dict(placeholder_syntaxes=["python-brace"]),
    "icu": dict(placeholder_syntaxes=["icu-message-format-1"]),
    "tags as html": dict(include_tags=True, tag_syntax=TagSyntax.HTML, unsupported_tags=UnsupportedTagPolicy.PLACEHOLDER),
}
# The options under which units are projected in place.
IN_PLACE = {name: OPTIONS[name] for name in ("defaults", "runtime only", "inline only")}


def reference(items, native_syntax, options):
    """The reader projection of the raw ``items`` with the read's ``options``."""
    full = dict(include_tags=False, tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR)
    full.update(options)
    return project_items(items, native_syntax=native_syntax, **full)


def tracked(items):
    """The items of which the pair or the unit is left for the cyclic collector to walk."""
    return [item for item in items if gc.is_tracked(item) or gc.is_tracked(item[1])]
