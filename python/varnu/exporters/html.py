"""The HTML exporter: a translated copy of the page a document was read from, or a minimal page.

With a source page the page is read once and never held whole. The first pass is the HTML
reader's own native walk and numbering, so every unit is found under the id the reader gave
it; the places, the walk's events and the document's translations wait in a native spool. The
second pass replays those events to the native page writer, which writes the page back and
puts each translation in place of its unit's text and inline elements.
Without a source (or with a page that holds no element) the units become a minimal page.
"""

from __future__ import annotations

import copy
import functools
import os
import tempfile
from pathlib import Path
from typing import Protocol, Union

from varnu import _forward, _native
from varnu import placeholders as _placeholders
from varnu._spool import SpoolDirectory, open_sqlite_spool
from varnu._typecheck import type_error, union
from varnu.data.structure import BaseStructure, CodePart, StreamingStructure
from varnu.data.tag_types import TieData, TieType
from varnu.data.targets import target_text
from varnu.exporters._write import (
    LOCALE_OUTPUTS,
    NativeWriter,
    checked_pair,
    close_items,
    items_of,
    no_abort,
    run_passes,
    run_writer,
)
from varnu.io.atomic import _refuse_source_as_output, atomic_output_path, raise_if_cancelled
from varnu.parsers.html.extraction import _BLOCK_TAGS, _page_label
from varnu.types.content import (
    TagSyntax,
    UnsupportedTagPolicy,
    render_segment,
    segment_from_legacy,
)

__all__ = ["export_html", "export_html_async"]

Structure = Union[BaseStructure, StreamingStructure]

_MAX_TARGET_LOCALES = 256
_MAX_SPOOL_BYTES = 4294967296
_READ_CHUNK_BYTES = 1048576
_KIND_META = 0
_KIND_IMAGE = 1
_KIND_BLOCK_TEXT = 2
_KIND_BLOCK_DIRECT = 3
_KIND_BLOCK_INLINE = 4
_HEAD_METADATA = 0
_HEAD_CONTENT = 1
_VOID_TAGS = _native.HTML_VOID_TAGS
_RAW_TEXT_TAGS = _native.HTML_RAW_TEXT_TAGS

# Rows handed to the native spool at a time (a cancellation check between batches).
_ROW_BATCH = 4096
# The first pass reads the page in the pieces the reader's walk reads it in; the second replays
# the first pass's events in pieces of about this many bytes (a cancellation check between).
_FIRST_PASS_CHUNK = 32768
_SECOND_PASS_CHUNK = 262144

_STRUCTURE = union(
    "varnu.data.structure.BaseStructure", "varnu.data.structure.StreamingStructure"
)
_PATH = "str or os.PathLike"
_CHANGED = "source HTML changed while it was being exported"
_LOCALE_OUTPUTS = LOCALE_OUTPUTS["html"]
# Markers of a rendered translation for the page writer (its kAltOpen, ... kMarked):
# noncharacters. Around the alt text of an image, where the image's own translation goes; and
# before the closing code of an inline element that held an element that is not inline, where
# that element goes. Marked markup begins with _MARKED.
_ALT_OPEN = "\ufdd0"
_ALT_MID = "\ufdd1"
_ALT_CLOSE = "\ufdd2"
_SLOT_OPEN = "\ufdd3"
_SLOT_CLOSE = "\ufdd4"
_MARKED = "\ufdd5"
_MARKERS = (_ALT_OPEN, _ALT_MID, _ALT_CLOSE, _SLOT_OPEN, _SLOT_CLOSE, _MARKED)


class _TextReader(Protocol):
    def read(self, size: int = -1, /) -> str: ...


class _TextWriter(Protocol):
    def write(self, text: str, /) -> int: ...


# Public faces


# Roads


def _export_html(document, filepath, source_html, *, resolve_placeholders, cancellation):
    from varnu.export_projection import prepare_export_document

    # The page a streaming document is read from is not replaced by another page; a copy of
    # that page onto itself (its regeneration) is, as it is read before it is replaced.
    if source_html is None or not _same_file(source_html, filepath):
        _refuse_source_as_output(document, filepath)
    projected = prepare_export_document(
        document, resolve_placeholders=resolve_placeholders, placeholders_only=True
    )
    try:
        path = Path(filepath)
        if projected.target_locale is not None or not projected.target_locales:
            _export_html_single(projected, path, source_html, cancellation)
            return
        # A whole document is split before its units are projected, one locale at a time.
        whole = type(document) is BaseStructure
        _LOCALE_OUTPUTS.write_split(
            document if whole else projected, path, cancellation,
            lambda single, file: _export_html_single(single, file, source_html, cancellation),
            (lambda whole_document: prepare_export_document(
                whole_document, resolve_placeholders=resolve_placeholders, placeholders_only=True
            )) if whole else None,
        )
    finally:
        # The projection closes the units only once it has read one: a page that ends before
        # (a cancellation, an unreadable original) closes them here.
        close_items(items_of(document))


export_html, export_html_async = _forward.entry_points("html", _export_html)


def _export_html_single(document, path, source_html, cancellation):
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    if source_html is None:
        _export_minimal(document, path, cancellation)
        return
    _export_from_source(document, Path(path), Path(source_html), cancellation)


def _same_file(first, second):
    try:
        return os.path.samefile(first, second)
    except (OSError, ValueError):  # one of them does not exist (yet)
        return False


def _source_fingerprint(path):
    status = os.stat(path)
    return (status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns)


def _check_language(language):
    if language:
        _native.html_check_characters("HTML page language " + repr(language), language)


def _export_from_source(document, output, source, cancellation):
    raise_if_cancelled(cancellation)
    _check_language(document.target_locale)
    first = _source_fingerprint(source)
    # An empty page holds no element: the units make a page of their own.
    if first[2] == 0:
        _export_minimal(document, output, cancellation)
        return
    spool = _native.HtmlExportSpool(tempfile.gettempdir())
    try:
        if not _index_source(spool, source, cancellation):
            spool.close()
            _export_minimal(document, output, cancellation)
            return
        locale = document.target_locale
        _add_units(spool, document, locale, cancellation)
        if _source_fingerprint(source) != first:
            raise RuntimeError(_CHANGED)
        with atomic_output_path(output, "wb", cancellation=cancellation) as stream:
            # The engine writes to the temporary file's descriptor; nothing is buffered here.
            stream.flush()
            spool.start_output(stream.fileno(), locale or "")
            _write_page(spool, cancellation)
            if _source_fingerprint(source) != first:
                raise RuntimeError(_CHANGED)
    finally:
        spool.close()


# The first pass: the reader's walk and numbering, natively, keeping each unit's place.


def _index_source(spool, source, cancellation):
    """Records every unit's place under its id; returns whether the page held an element."""
    spool.start_index(_page_label(os.fspath(source)))
    with open(source, "rb") as handle:

        def index_chunk():
            chunk = handle.read(_FIRST_PASS_CHUNK)
            if not isinstance(chunk, bytes):
                raise type_error("bytes", chunk)
            if not chunk:
                return True
            spool.index(chunk, False)
            return False

        run_passes(index_chunk, cancellation)
    spool.index(b"", True)
    spool.commit()
    return spool.indexed_elements > 0


def _add_units(spool, document, locale, cancellation):
    """Stores the document's targets, read natively a batch at a time; only the targets with
    inline markup come back here to be rendered."""
    iterator = iter(_iter_items(document))

    def add_batch():
        done = spool.gather_translations(iterator, locale, _ROW_BATCH)
        markup = spool.pending_markup()
        spool.store_translations(_render_marked(markup, spool.markup_slots()) if markup else [])
        return done

    try:
        try:
            # The flag is polled once a batch: a batch is a few milliseconds of work.
            run_passes(add_batch, cancellation)
        except BaseException:
            # A unit before the failure that cannot be rendered raises first, as it did when
            # each unit was rendered as it came.
            markup = spool.pending_markup()
            if markup:
                _render_all(markup)
            raise
    finally:
        close_items(iterator)
    spool.commit()


def _write_page(spool, cancellation):
    run_passes(functools.partial(spool.write, _SECOND_PASS_CHUNK), cancellation)


# Escapes


def _escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def _escape_text(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


# The minimal page


def _iter_items(document):
    if isinstance(document, BaseStructure):
        return document.data.items()
    if isinstance(document, StreamingStructure):
        return document.items
    raise type_error(_STRUCTURE, document)


def _extract_tag_from_id(unit_id):
    """The body element of a unit: the reader's block tag named in its id, else "p".

    Ids come from any document, so only the block tags the reader gives ids to are taken: an id
    naming script, style or any other element must not put that element on the page.
    """
    fields = unit_id.split(":")
    if len(fields) < 2:
        return "p"
    tag = fields[1]
    return tag if tag in _BLOCK_TAGS else "p"


def _image_refs(tag_map):
    """The refs of the image codes whose alt text is a unit of its own (the reader's rule: an
    alt text that is not blank), in the map's order, which is the order the reader met them in;
    none when the map holds anything but codes."""
    if type(tag_map) is not dict:
        return []
    refs = []
    for ref, tie in tag_map.items():
        if type(tie) is not TieData:
            return []
        if tie.type is TieType.IMG or tie.original_name == "img":
            alt = tie.attributes.get("alt")
            if isinstance(alt, str) and alt.strip():
                refs.append(ref)
    return refs


def _with_alt_texts(tag_map, alts):
    """A copy of the map in which the image codes of ``alts`` (ref to text) have those alt texts."""
    changed = dict(tag_map)
    for ref, alt in alts.items():
        tie = copy.copy(changed[ref])
        tie.attributes = dict(tie.attributes)
        tie.attributes["alt"] = alt
        changed[ref] = tie
    return changed


def _render_marked(markup, slots):
    """The rows rendered, with the page writer's markers where a row needs them."""
    rows = []
    marked = []
    for row, pairs in zip(markup, slots, strict=True):
        changed = _marked(row, pairs)
        marked.append(changed is not row)
        rows.append(changed)
    rendered = _render_all(rows)
    for index, flag in enumerate(marked):
        if flag:
            rendered[index] = _MARKED + rendered[index]
    return rendered


def _marked(row, pairs):
    """A markup row with its images' alt texts and the slots of ``pairs`` marked (the page's
    pair numbers, led by -1 when the unit holds an image; or None), when there is anything to
    mark and no text of the row holds a marker; else the row itself."""
    if not pairs:
        return row
    text, parts, tag_map = row
    refs = _image_refs(tag_map) if pairs[0] < 0 else []
    pairs = [pair for pair in pairs if pair >= 0]
    if not refs and not pairs:
        return row
    if not isinstance(text, str) or type(parts) is not list:
        return row
    for value in _texts_of(text, tag_map):
        if any(marker in value for marker in _MARKERS):
            return row
    if refs:
        alts = {}
        for number, ref in enumerate(refs):
            alts[ref] = _ALT_OPEN + str(number) + _ALT_MID + tag_map[ref].attributes["alt"] + _ALT_CLOSE
        tag_map = _with_alt_texts(tag_map, alts)
    if pairs:
        parts, tag_map = _with_slots(parts, tag_map, pairs)
    return text, parts, tag_map


def _with_slots(parts, tag_map, pairs):
    """The parts with a marker code before the closing code of each pair of ``pairs`` (the
    reader's pair ids), and the map with those codes."""
    closing = {}
    wanted = {"pair" + str(pair): pair for pair in pairs}
    for ref, tie in tag_map.items():
        if tie.pair_id in wanted and str(tie.type).endswith(".close"):
            closing[ref] = wanted[tie.pair_id]
    if not closing:
        return parts, tag_map
    changed = dict(tag_map)
    marked = []
    for part in parts:
        pair = closing.get(part.ref) if type(part) is CodePart else None
        if pair is not None:
            ref = "varnu.slot." + str(pair)
            while ref in tag_map:
                ref += "_"
            changed[ref] = TieData(ref, TieType.CUSTOM_STANDALONE, {},
                                   original_text=_SLOT_OPEN + str(pair) + _SLOT_CLOSE)
            marked.append(CodePart(ref))
        marked.append(part)
    return marked, changed


def _texts_of(text, tag_map):
    yield text
    for tie in tag_map.values():
        for value in tie.attributes.values():
            if isinstance(value, str):
                yield value
        if isinstance(tie.original_text, str):
            yield tie.original_text


def _render(text, parts, tag_map):
    return _render_all([(text, parts, tag_map)])[0]


def _render_all(markup):
    """Each (text, parts, tag map) as HTML: natively, else, where the native step leaves one,
    by the content model's functions, which raise what there is to raise."""
    rendered = _placeholders._native("render_markup_texts")(
        markup, TagSyntax.HTML, TagSyntax.HTML, UnsupportedTagPolicy.ERROR
    )
    for index, value in enumerate(rendered):
        if value is None:
            rendered[index] = _model_render(*markup[index])
    return rendered


def _model_render(text, parts, tag_map):
    segment = segment_from_legacy(text, list(parts), tag_map, syntax=TagSyntax.HTML)
    return render_segment(segment, TagSyntax.HTML, native_syntax=TagSyntax.HTML)


def _rebuild_inline(unit, is_target, locale=None):
    """The unit's target for ``locale`` (when ``is_target``) or its source, as HTML."""
    text = target_text(unit, locale) if is_target else None
    use_target = text is not None
    if not use_target:
        text = unit.source
    if unit.tags is None:
        return _escape(text)
    if use_target:
        parts, tag_map = _native.html_target_markup(unit, locale)
    else:
        parts, tag_map = unit.tags.source_parts, unit.tags.source_tag_map
    return _render(text, parts, tag_map)


def _copy_text(source, destination, cancellation):
    while True:
        chunk = source.read(_READ_CHUNK_BYTES)
        if not isinstance(chunk, str):
            raise type_error("str", chunk)
        if not chunk:
            return
        raise_if_cancelled(cancellation)
        written = destination.write(chunk)
        if not isinstance(written, int):
            raise type_error("int", written)


def _check_unit_characters(unit_id, text):
    _native.html_check_characters("HTML unit " + repr(unit_id), text)


# Body units of the minimal page whose images have units of their own wait for those units, at
# most this many at once (blocks nested in blocks); past it the outermost is written with the
# images' texts it has by then.
_MAX_HELD_BLOCKS = 256
# A waiting unit's place in the body spool: a character that no checked content holds.
_HOLE = "\x00"


class _HeldBlock:
    """A minimal page's body unit with images that have units of their own, until those came."""

    __slots__ = ("hole", "unit_id", "tag", "text", "parts", "tag_map", "refs", "alts")

    def __init__(self, unit_id, tag, text, parts, tag_map, refs):
        self.hole = -1
        self.unit_id = unit_id
        self.tag = tag
        self.text = text
        self.parts = parts
        self.tag_map = tag_map
        self.refs = refs
        self.alts = {}

    def take_image(self, unit, text):
        """Whether the image unit is the next image of this block (the same alt text)."""
        ref = self.refs[len(self.alts)]
        if self.tag_map[ref].attributes["alt"].strip() != unit.source:
            return False
        self.alts[ref] = self.tag_map[ref].attributes["alt"] if text is None else text
        return True

    def complete(self):
        return len(self.alts) == len(self.refs)

    def line(self):
        content = _render(self.text, self.parts, _with_alt_texts(self.tag_map, self.alts))
        _check_unit_characters(self.unit_id, content)
        return "<" + self.tag + ">" + content + "</" + self.tag + ">\n"


class _FilledHoles:
    """A text writer that writes the waiting units' lines, in order, where the holes stand."""

    __slots__ = ("_destination", "_lines")

    def __init__(self, destination, lines):
        self._destination = destination
        self._lines = lines

    def write(self, text):
        pieces = text.split(_HOLE)
        self._destination.write(pieces[0])
        for piece in pieces[1:]:
            row = self._lines.fetchone()
            if row is None:
                raise RuntimeError("HTML export spool lost a waiting unit's line")
            self._destination.write(row[0])
            self._destination.write(piece)
        return len(text)


class _HeldBlocks:
    """The minimal page's waiting body units. The reader lists a unit's images after it, with
    the units of the blocks nested in it between them (and their images): an image unit goes to
    the innermost waiting unit whose next image it is, and the units inside that one are done.
    Each waiting unit keeps its place in the body spool as a hole; its line, once written, waits
    in a spool of its own until the body is copied."""

    def __init__(self, body):
        self._body = body
        self._waiting = []
        self._holes = 0
        self._directory = None
        self._lines = None

    def hold(self, block):
        block.hole = self._holes
        self._holes += 1
        self._body.write(_HOLE)
        self._waiting.append(block)
        if len(self._waiting) > _MAX_HELD_BLOCKS:
            self._write(self._waiting.pop(0))

    def take_image(self, unit, text):
        for depth in range(len(self._waiting) - 1, -1, -1):
            block = self._waiting[depth]
            if block.take_image(unit, text):
                while len(self._waiting) > depth + 1:
                    self._write(self._waiting.pop())
                if block.complete():
                    self._write(self._waiting.pop())
                return

    def finish(self):
        while self._waiting:
            self._write(self._waiting.pop())
        if self._lines is not None:
            self._lines.commit()

    def _write(self, block):
        line = block.line()
        if self._lines is None:
            self._directory = SpoolDirectory("varnu-html-export-")
            self._lines = open_sqlite_spool(os.path.join(self._directory.name, "lines.sqlite3"))
            self._lines.execute("CREATE TABLE lines (hole INTEGER PRIMARY KEY, line TEXT NOT NULL)")
        self._lines.execute("INSERT INTO lines (hole, line) VALUES (?, ?)", (block.hole, line))

    def copy(self, body, destination, cancellation):
        """The body spool into ``destination``, each hole filled with its unit's line."""
        if self._lines is None:
            _copy_text(body, destination, cancellation)
            return
        _copy_text(body, _FilledHoles(destination, self._lines.execute("SELECT line FROM lines ORDER BY hole")),
                   cancellation)

    def close(self):
        try:
            if self._lines is not None:
                self._lines.close()
        finally:
            self._lines = None
            if self._directory is not None:
                self._directory.cleanup()


def _export_minimal(document, output, cancellation):
    locale = document.target_locale
    language = locale if locale else document.source_locale
    _check_language(language)
    with tempfile.TemporaryFile("w+", encoding="utf-8", newline="\n") as head, tempfile.TemporaryFile(
        "w+", encoding="utf-8", newline="\n"
    ) as body:
        iterator = iter(_iter_items(document))
        held = _HeldBlocks(body)
        try:
            try:
                # The page's parts are temporary files, dropped however the loop ends.
                write = functools.partial(_minimal_unit, locale=locale, head=head, body=body, held=held)
                run_writer(NativeWriter(write=write, finish=held.finish, abort=no_abort), iterator, cancellation)
            finally:
                close_items(iterator)
            head.seek(0)
            body.seek(0)
            with atomic_output_path(
                output, "w", cancellation=cancellation, encoding="utf-8", newline="\n"
            ) as stream:
                stream.write(
                    "\n".join(
                        (
                            "<!DOCTYPE html>",
                            '<html lang="' + _escape(language) + '">',
                            "<head>",
                            '<meta charset="utf-8">',
                            "",
                        )
                    )
                )
                _copy_text(head, stream, cancellation)
                stream.write("</head>\n<body>\n")
                held.copy(body, stream, cancellation)
                stream.write("</body>\n</html>")
        finally:
            held.close()


def _minimal_unit(item, locale, head, body, held):
    """One item of the minimal page: a head line, a body line, or a body unit that waits."""
    unit_id, unit = checked_pair(item)
    # The text every writer takes for the document's locale: a per-locale target where the
    # unit has one, else its own target.
    text = target_text(unit, locale)
    if "meta." in unit_id:
        name = unit.extensions.get("meta_name", "")
        if not isinstance(name, str):
            raise type_error("str", name)
        content = unit.source if text is None else text
        _check_unit_characters(unit_id, name)
        _check_unit_characters(unit_id, content)
        head.write('<meta name="' + _escape(name) + '" content="' + _escape(content) + '">\n')
        return
    if "img.alt" in unit_id:
        held.take_image(unit, text)
        return
    tag = _extract_tag_from_id(unit_id)
    if unit.tags is not None and unit.tags.source_parts:
        if text is None:
            text, parts, tag_map = unit.source, unit.tags.source_parts, unit.tags.source_tag_map
        else:
            parts, tag_map = _native.html_target_markup(unit, locale)
        # Its images take their own units' translations, as on the page copy.
        refs = _image_refs(tag_map)
        if refs:
            held.hold(_HeldBlock(unit_id, tag, text, parts, tag_map, refs))
            return
        content = _render(text, parts, tag_map)
    else:
        content = _escape(unit.source if text is None else text)
    _check_unit_characters(unit_id, content)
    body.write("<" + tag + ">" + content + "</" + tag + ">\n")
