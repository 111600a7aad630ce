"""Reading HTML pages: block texts with inline codes, head descriptions and image texts.

The page is read in chunks and walked natively (`varnu._interchange_native.HtmlPageWalk`: libxml2's
HTML parser, network off, no tree kept), so memory follows the page's nesting rather than its
length. Units are numbered in the order their elements start but built when they end; the ones that
may not be handed out yet wait in a SQLite spool on disk.

No text is lost: a block's text is one unit; any other element that is not inline has a unit of
its own once a unit is open (a container such as a div nested in a block), except pre, script
and style, whose text is never a unit; and outside every unit, the text and inline elements of a
container between its children that are not inline form a unit each (a run), keyed by the
container. Where a nested element left a unit, or a br stands, the texts around it are kept
apart (`_UnitText`).

The ids are given in one place, `number_units`, which the reader and the HTML writer both call
(the writer to find every unit of a page under the reader's id). The per-element methods over
lxml's tree (`_extract_block`, `_extract_run`, `_has_inline_children`, `_tag_name`,
`_extract_meta_element`, `_extract_image`, `_release_element`) follow the same rules; the
tests hold an element walk built on them to the native walk's units.
"""

from __future__ import annotations

import os
import pickle
import sqlite3
from contextlib import AbstractContextManager, closing
from pathlib import Path
from typing import Iterator, Protocol, final

from varnu import _interchange_native
from varnu._locales import base_language
from varnu._spool import SpoolDirectory, open_sqlite_spool
from varnu._typecheck import (
    check_dict,
    check_int,
    check_list,
    check_str,
    type_error,
)
from varnu.data.structure import CodePart, Data, Meta, Tags, TextPart, TranslationStatus
from varnu.data.tag_types import TieData, TieType
from varnu.parsers.base import BaseExtractor, DocumentReaderHeader, checked_field
from varnu.types.content import TagSyntax

__all__ = ["HtmlExtractor"]


class _ReadableHtml(Protocol):
    def read(self, size: int, /) -> bytes | str: ...


ExtractItem = tuple[str, Data]
RawExtractItem = tuple[str, Data]

# Spool categories: body units are released by ordinal range, head units as one group with the
# description and keywords first.
_BODY_ITEM = 0
_HEAD_METADATA = 1
_HEAD_ITEM = 2

_MAX_SPOOL_BYTES = 4294967296
# Body units inside one outermost block are kept in memory up to this many; past it they all
# go to the spool, so memory stays bounded while the common short blocks never touch the disk.
_MAX_PENDING_IN_MEMORY = 256

_BLOCK_TAGS = frozenset(
    (
        "p", "h1", "h2", "h3", "h4", "h5", "h6", "li", "td", "th", "dt", "dd",
        "caption", "figcaption", "blockquote", "label", "option", "title",
    )
)
_INLINE_TAGS = frozenset(
    (
        "b", "i", "em", "strong", "a", "span", "u", "s", "small", "mark", "code", "sub", "sup",
        "abbr", "q", "cite", "dfn", "kbd", "samp", "var", "br", "img", "wbr",
    )
)
_STANDALONE_TAGS = frozenset(("br", "img", "wbr"))
# Elements whose own text is code or preformatted: it belongs to no unit.
_OPAQUE_TAGS = _interchange_native.HTML_OPAQUE_TAGS
_TAG_TYPE_MAP = {
    "a": (TieType.A_OPEN, TieType.A_CLOSE),
    "abbr": (TieType.ABBR_OPEN, TieType.ABBR_CLOSE),
    "b": (TieType.B_OPEN, TieType.B_CLOSE),
    "bdi": (TieType.BDI_OPEN, TieType.BDI_CLOSE),
    "bdo": (TieType.BDO_OPEN, TieType.BDO_CLOSE),
    "br": (TieType.BR, None),
    "cite": (TieType.CITE_OPEN, TieType.CITE_CLOSE),
    "code": (TieType.CODE_OPEN, TieType.CODE_CLOSE),
    "dfn": (TieType.DFN_OPEN, TieType.DFN_CLOSE),
    "em": (TieType.EM_OPEN, TieType.EM_CLOSE),
    "i": (TieType.I_OPEN, TieType.I_CLOSE),
    "img": (TieType.IMG, None),
    "kbd": (TieType.KBD_OPEN, TieType.KBD_CLOSE),
    "mark": (TieType.MARK_OPEN, TieType.MARK_CLOSE),
    "q": (TieType.Q_OPEN, TieType.Q_CLOSE),
    "s": (TieType.S_OPEN, TieType.S_CLOSE),
    "samp": (TieType.SAMP_OPEN, TieType.SAMP_CLOSE),
    "small": (TieType.SMALL_OPEN, TieType.SMALL_CLOSE),
    "span": (TieType.SPAN_OPEN, TieType.SPAN_CLOSE),
    "strong": (TieType.STRONG_OPEN, TieType.STRONG_CLOSE),
    "sub": (TieType.SUB_OPEN, TieType.SUB_CLOSE),
    "sup": (TieType.SUP_OPEN, TieType.SUP_CLOSE),
    "u": (TieType.U_OPEN, TieType.U_CLOSE),
    "var": (TieType.VAR_OPEN, TieType.VAR_CLOSE),
    "wbr": (TieType.WBR, None),
}

_NO_ITEM = "HTML pending spool returned an invalid item"

# The page is handed to the native walk in pieces of this size (as lxml reads a file).
_CHUNK_BYTES = 32768

# The native walk's actions (first member of each tuple) and image placements.
_LANGUAGE, _BLOCK, _META, _IMAGE, _POP_BODY, _POP_HEAD, _RELEASE = range(7)
# Where the units of a release waited.
_RELEASED_BODY, _RELEASED_HEAD, _RELEASED_DIRECT = range(3)
_PARK, _HEAD, _DIRECT = range(3)
# Code kinds of the native walk, as indexes into a `_TAG_TYPE_MAP` entry where one applies.
_STANDALONE, _OPEN, _CLOSE = range(3)
_CUSTOM_TYPES = (TieType.CUSTOM_STANDALONE, TieType.CUSTOM_OPEN, TieType.CUSTOM_CLOSE)


class _HtmlPendingSpool(AbstractContextManager["_HtmlPendingSpool"]):
    """Built units parked on disk until their turn; one extraction run, one user at a time."""

    def __init__(self, check=None):
        # What an item must be: the reader's (id, unit) pairs, or what another walker parks.
        self._check = _check_item if check is None else check
        self._directory = SpoolDirectory("varnu-html-import-")
        self._connection = None
        try:
            # The walk may be resumed on another thread (asynchronous extraction), one at a time.
            self._connection = open_sqlite_spool(str(Path(self._directory.name) / "pending.sqlite3"))
            execute = self._connection.execute
            row = execute("PRAGMA page_size").fetchone()
            if row is None:
                raise RuntimeError("could not determine SQLite page size")
            pages = max(_MAX_SPOOL_BYTES // int(row[0]), 1)
            execute("PRAGMA max_page_count=" + str(pages))
            execute(
                "CREATE TABLE items (ordinal INTEGER PRIMARY KEY, category INTEGER NOT NULL, "
                "payload BLOB NOT NULL)"
            )
            execute("CREATE INDEX items_category_ordinal ON items(category, ordinal)")
        except BaseException:
            if self._connection is not None:
                self._connection.close()
            self._directory.cleanup()
            raise

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        try:
            self._connection.close()
        finally:
            self._directory.cleanup()
        return None

    def add(self, ordinal, category, item):
        check_int(ordinal)
        check_int(category)
        self._check(item, TypeError)
        payload = pickle.dumps(item, protocol=5)
        self._connection.execute(
            "INSERT INTO items (ordinal, category, payload) VALUES (?, ?, ?)",
            (ordinal, category, sqlite3.Binary(payload)),
        )

    def pop_body(self, start, stop):
        check_int(start)
        check_int(stop)
        return self._pop(
            "SELECT payload FROM items WHERE category = ? AND ordinal >= ? AND ordinal < ? "
            "ORDER BY ordinal",
            "DELETE FROM items WHERE category = ? AND ordinal >= ? AND ordinal < ?",
            (_BODY_ITEM, start, stop),
            (_BODY_ITEM, start, stop),
        )

    def pop_head(self):
        return self._pop(
            "SELECT payload FROM items WHERE category IN (?, ?) ORDER BY category, ordinal",
            "DELETE FROM items WHERE category IN (?, ?)",
            (_HEAD_METADATA, _HEAD_ITEM),
            (_HEAD_METADATA, _HEAD_ITEM),
        )

    def _pop(self, select_sql, delete_sql, select_parameters, delete_parameters):
        cursor = self._connection.execute(select_sql, select_parameters)
        # The whole selected set goes when the rows end, fail or the consumer closes us, also
        # the rows not yet handed out. After the spool was closed there is nothing to delete.
        try:
            while True:
                row = cursor.fetchone()
                if row is None:
                    break
                if len(row) != 1:
                    raise RuntimeError("HTML pending spool returned an invalid row")
                yield self._deserialize(row[0], self._check)
        finally:
            try:
                cursor.close()
                self._connection.execute(delete_sql, delete_parameters)
            except sqlite3.ProgrammingError:
                pass

    @staticmethod
    def _deserialize(payload, check=None):
        if isinstance(payload, memoryview):
            payload = payload.tobytes()
        elif not isinstance(payload, bytes):
            raise RuntimeError("HTML pending spool returned an invalid payload")
        item = pickle.loads(payload)
        (_check_item if check is None else check)(item, RuntimeError)
        return item[0], item[1]


def _check_item(item, error):
    if (
        type(item) is not tuple
        or len(item) != 2
        or not isinstance(item[0], str)
        or not isinstance(item[1], Data)
    ):
        if error is TypeError:
            raise type_error("tuple[str, varnu.data.structure.Data]", item)
        raise RuntimeError(_NO_ITEM)


def _first(entry):
    return entry[0]


def _page_chunks(source):
    """The page's bytes, piece by piece: from ``read(size)``, or from the file at a path."""
    if hasattr(source, "read"):
        while True:
            chunk = source.read(_CHUNK_BYTES)
            if not isinstance(chunk, bytes):
                raise TypeError("reading file objects must return bytes objects")
            if not chunk:
                return
            yield chunk
    if not isinstance(source, (str, bytes, os.PathLike)):
        raise type_error("str, bytes, os.PathLike or an object with read(size)", source)
    with open(source, "rb") as handle:
        while True:
            chunk = handle.read(_CHUNK_BYTES)
            if not chunk:
                return
            yield chunk


def _page_label(source):
    """How a refusal names the page: its file when one is known."""
    name = source if not hasattr(source, "read") else getattr(source, "name", None)
    if isinstance(name, (str, bytes, os.PathLike)):
        return "HTML file '%s'" % os.fsdecode(name)
    return "HTML page"


def _page_actions(source, walk=None):
    """Per chunk of the page, the list of numbered actions the native walk gives for it."""
    if walk is None:
        walk = _interchange_native.HtmlPageWalk(_page_label(source))
    empty = True
    for chunk in _page_chunks(source):
        empty = False
        yield walk.feed_numbered(chunk, False)
    if empty:
        raise ValueError("HTML page is empty: no element found")
    yield walk.feed_numbered(b"", True)


def _plain_unit(source):
    return Data(source=source, meta=Meta(), status=TranslationStatus.UNKNOWN)


def _tie_type(name, kind):
    entry = _TAG_TYPE_MAP.get(name)
    first_or_second = None if entry is None else entry[kind == _CLOSE]
    return first_or_second or _CUSTOM_TYPES[kind]


def _meta_item(name, content):
    name = (name or "").lower()
    content = (content or "").strip()
    if name not in ("description", "keywords") or not content:
        return None
    unit = _plain_unit(content)
    unit.extensions = {"meta_name": name}
    return "html:meta." + name, unit


def _image_item(alt):
    alt = (alt or "").strip()
    if not alt:
        return None
    return "html:img.alt", _plain_unit(alt)


def _native_block(action):
    """The raw item of a block that the native walk built."""
    key = action[3]
    parts = action[5]
    unit = _plain_unit(action[4])
    if parts is None:
        return key, unit
    tag_map = {}
    for n, (kind, name, attributes, pair) in enumerate(action[6]):
        ref = "t" + str(n)
        tag_map[ref] = TieData(
            ref, _tie_type(name, kind), attributes, position=n, order=n,
            pair_id=None if pair is None else "pair" + str(pair), original_name=name,
        )
    source_parts = [
        TextPart(part) if type(part) is str else CodePart("t" + str(part)) for part in parts
    ]
    unit.tags = Tags(
        source_tag_map=tag_map, target_tag_map={}, source_parts=source_parts, target_parts=[]
    )
    return key, unit


def _attributes(element):
    return {str(name): str(value) for name, value in element.attrib.items()}


def _is_node_without_name(node):
    # Comments and processing instructions: their tag is not text.
    return not isinstance(node.tag, str)


# The per-element rules behind the extractor's methods (which check their arguments first);
# the walk calls them directly, once per element.


def _name(element):
    tag = element.tag
    if not isinstance(tag, str):
        raise type_error("str", tag)
    return tag.lower()


def _inline_children(element):
    for child in element:
        if not _is_node_without_name(child) and _name(child) in _INLINE_TAGS:
            return True
    return False


class _UnitText:
    """The text parts of one unit as its pieces of text come, in document order.

    Where an element that is not inline left the unit, or a br stands, the two texts around it
    are kept apart by a space (line feeds for br), unless one of them already ends or starts
    with white space. A piece that follows a departed element with no code or comment between
    continues the text part before it.
    """

    __slots__ = ("parts", "has_text", "ends_space", "line_feeds", "space", "joined")

    def __init__(self, parts):
        self.parts = parts
        last = next((part.value for part in reversed(parts) if type(part) is TextPart), "")
        self.has_text = bool(last)
        self.ends_space = last[-1:].isspace()
        self.line_feeds = 0
        self.space = False
        self.joined = False  # the last part is a text part that the next piece may continue

    def piece(self, value):
        if not value:
            return
        if self.line_feeds or self.space:
            if self.has_text and not self.ends_space and not value[0].isspace():
                value = ("\n" * self.line_feeds or " ") + value
            self.line_feeds = 0
            self.space = False
        if self.joined:
            self.parts[-1].value += value
        else:
            self.parts.append(TextPart(value))
            self.joined = True
        self.has_text = True
        self.ends_space = value[-1].isspace()

    def departed(self):
        self.space = True

    def line_break(self):
        self.line_feeds += 1

    def code(self, part):
        self.parts.append(part)
        self.joined = False

    def node(self):
        # A comment or processing instruction: the text after it is a part of its own.
        self.joined = False


def _direct_text(element):
    text = _UnitText([])
    text.piece(element.text)
    for child in element:
        if _is_node_without_name(child):
            text.node()
        elif _name(child) not in _INLINE_TAGS:
            text.departed()
        text.piece(child.tail)
    return "".join(part.value for part in text.parts).strip()


def _block_item(element):
    return _unit_item(element, _name(element))


def _run_item(container, stop):
    """The unit of the text and inline elements that ``container`` holds before its child
    ``stop`` (to its end when ``stop`` is None) and after its last child that is not inline.

    That is a run of a container outside every unit; its nodes leave the tree with it.
    """
    tag = _name(container)
    after = None
    nodes = []
    for child in container:
        if child is stop:
            break
        if _is_node_without_name(child) or _name(child) in _INLINE_TAGS:
            nodes.append(child)
        else:
            after = child
            nodes.clear()
    # Any tag will do for the run's element: the key is the container's.
    run = container.makeelement("div", {})
    if after is None:
        run.text = container.text
        container.text = None
    else:
        run.text = after.tail
        after.tail = None
    run.extend(nodes)
    return _unit_item(run, tag)


def _unit_item(element, tag):
    if _inline_children(element):
        return _tagged_item(element, tag)
    text = _direct_text(element)
    if not text:
        return None
    return "html:" + tag, _plain_unit(text)


def _tagged_item(element, tag):
    parts = []
    tag_map = {}
    _walk_parts(element, parts, tag_map, 0, 0)
    _trim(parts)
    source = "".join(part.value for part in parts if type(part) is TextPart)
    if not source.strip():
        return None
    unit = _plain_unit(source)
    unit.tags = Tags(source_tag_map=tag_map, target_tag_map={}, source_parts=parts, target_parts=[])
    return "html:" + tag, unit


def _walk_parts(element, parts, tag_map, tag_order, pair_counter):
    """Parts and codes of the element's content; returns the next code and pair numbers.

    Nested inline elements are walked with an explicit stack: a tree built in memory can be
    deeper than any interpreter stack, whatever depth the parser itself admits. A child that is
    not inline has left the unit (its text is a unit of its own): its content is skipped, while
    the text after it stays in place.
    """
    n = tag_order
    k = pair_counter
    text = _UnitText(parts)
    text.piece(element.text)
    # Each frame: (children iterator, the element's name, its pair id, its tail); the root
    # frame has no name, and an empty element's frame (its content, where the parser gave it
    # one, is the text after it) has no pair id: neither has a closing code.
    stack = [(iter(element), None, None, None)]
    while stack:
        children, name, pair_id, tail = stack[-1]
        child = next(children, None)
        if child is None:
            stack.pop()
            if name is None:
                continue
            if pair_id is not None:
                _add_code(text, tag_map, n, _tie_type(name, _CLOSE), {}, pair_id, name)
                n += 1
            text.piece(tail)
            continue
        if _is_node_without_name(child):
            # A comment inside a block is no code, but the text after it is block text.
            text.node()
            text.piece(child.tail)
            continue
        child_name = _name(child)
        if child_name not in _INLINE_TAGS:
            text.departed()
            text.piece(child.tail)
            continue
        if child_name in _STANDALONE_TAGS:
            tie_type = _tie_type(child_name, _STANDALONE)
            _add_code(text, tag_map, n, tie_type, _attributes(child), None, child_name)
            n += 1
            if child_name == "br":
                text.line_break()
            text.piece(child.text)
            stack.append((iter(child), child_name, None, child.tail))
            continue
        child_pair = "pair" + str(k)
        k += 1
        tie_type = _tie_type(child_name, _OPEN)
        _add_code(text, tag_map, n, tie_type, _attributes(child), child_pair, child_name)
        n += 1
        text.piece(child.text)
        stack.append((iter(child), child_name, child_pair, child.tail))
    return n, k


def _add_code(text, tag_map, n, tie_type, attributes, pair_id, name):
    ref = "t" + str(n)
    tag_map[ref] = TieData(
        ref, tie_type, attributes, position=n, order=n, pair_id=pair_id, original_name=name
    )
    text.code(CodePart(ref))


def _trim(parts):
    for part in parts:
        if type(part) is not TextPart and type(part) is not CodePart:
            raise type_error("varnu.data.structure.TextPart or CodePart", part)
    # A text part left empty goes and the next one is trimmed too: the unit's text never starts
    # or ends with white space, so a second reading of a written page trims nothing more.
    position = 0
    while position < len(parts):
        part = parts[position]
        if type(part) is TextPart:
            part.value = part.value.lstrip()
            if part.value:
                break
            del parts[position]
            continue
        position += 1
    for position in range(len(parts) - 1, -1, -1):
        part = parts[position]
        if type(part) is TextPart:
            part.value = part.value.rstrip()
            if part.value:
                break
            del parts[position]


def _check_extractor(receiver):
    if not isinstance(receiver, HtmlExtractor):
        raise type_error("varnu.parsers.html.extraction.HtmlExtractor", receiver)


@final
class HtmlExtractor(DocumentReaderHeader, BaseExtractor):
    """Yields the units of one HTML page as (unit id, Data) pairs: head first, then the body."""

    # Any source the HTML parser accepts: a path as text, an object with read(size), ...
    filepath = checked_field("filepath", lambda value: value)

    def __init_subclass__(cls, **kwargs):
        raise TypeError("HtmlExtractor is final and cannot be subclassed")

    def __init__(self, filepath, source_locale="", target_locale=None):
        name = filepath if isinstance(filepath, str) else "<stream>"
        self._init_header(
            source_locale,
            target_locale,
            {"input_format": "html", "source_file": name, "source_html": name},
        )
        self._filepath = filepath

    def _native_tag_syntax(self):
        return TagSyntax.HTML

    # -- header -----------------------------------------------------------------------------

    def _initialize_languages(self, root):
        self._apply_language(root.get("lang"))

    def _apply_language(self, lang):
        if lang and not self._source_locale:
            self.source_locale = lang
            self.source_language = base_language(lang)
        self._fill_languages()

    # -- head and image units ---------------------------------------------------------------

    def _extract_meta_element(self, element):
        return _meta_item(element.get("name"), element.get("content"))

    def _extract_image(self, element):
        return _image_item(element.get("alt"))

    # -- block units ------------------------------------------------------------------------

    def _tag_name(self, element):
        _check_extractor(self)
        return _name(element)

    def _has_inline_children(self, element):
        _check_extractor(self)
        return _inline_children(element)

    def _get_direct_text(self, element):
        _check_extractor(self)
        return _direct_text(element)

    def _extract_block(self, element):
        _check_extractor(self)
        return _block_item(element)

    def _extract_run(self, container, stop):
        _check_extractor(self)
        return _run_item(container, stop)

    def _extract_with_tags(self, element, tag):
        _check_extractor(self)
        check_str(tag)
        return _tagged_item(element, tag)

    def _build_parts(self, element, parts, tag_map, tag_order, pair_counter):
        _check_extractor(self)
        check_list(parts)
        check_dict(tag_map)
        check_int(tag_order)
        check_int(pair_counter)
        return _walk_parts(element, parts, tag_map, tag_order, pair_counter)

    def _trim_parts(self, parts):
        _check_extractor(self)
        check_list(parts)
        _trim(parts)

    # -- the walk ---------------------------------------------------------------------------

    def _release_element(self, element, tag, block_ancestor):
        check_str(tag)
        if tag in _INLINE_TAGS and block_ancestor is not None:
            return
        tail = element.tail
        parent = element.getparent()
        if block_ancestor is not None:
            # Inside an open unit the emptied element stays where it was, with its tail: the
            # unit's text keeps its place and the two texts around it stay apart.
            if parent is not None:
                element.clear(keep_tail=True)
            return
        element.clear()
        element.tail = tail
        if parent is not None:
            while element.getprevious() is not None:
                del parent[0]

    def _extract(self) -> Iterator[ExtractItem]:
        # The page's source is closed with the walk, before the spool goes.
        with _HtmlPendingSpool() as spool, closing(_page_actions(self._filepath)) as pages:
            yield from number_units(pages, spool, _ReaderItems(self))


class _ReaderItems:
    """The reader's items for `number_units`: (unit key, Data) pairs."""

    __slots__ = ("_extractor",)

    def __init__(self, extractor):
        self._extractor = extractor

    # Called once per block: the function itself, no wrapper.
    block = staticmethod(_native_block)

    @staticmethod
    def image(action):
        return _image_item(action[2])

    @staticmethod
    def meta(action):
        return _meta_item(action[2], action[3])

    def language(self, lang):
        self._extractor._apply_language(lang)


def _park(spool, pending, ordinal, item, spooled):
    """Keep a body unit until its outermost block ends; returns whether they are spooled."""
    if spooled:
        spool.add(ordinal, _BODY_ITEM, item)
        return True
    pending.append((ordinal, item))
    if len(pending) <= _MAX_PENDING_IN_MEMORY:
        return False
    for entry in pending:
        spool.add(entry[0], _BODY_ITEM, entry[1])
    pending.clear()
    return True


def number_units(pages, spool, items):
    """The reader's units of a page, under the ids the native numbering gives them.

    ``pages`` gives the native walk's numbered actions chunk by chunk (`HtmlPageWalk.
    feed_numbered`: only the actions that carry a unit, and a release after each that hands
    units out); ``items`` turns an action into an item (the unit's key and whatever the caller
    keeps of it). The numbering (which units there are, when they go, their ids) is native and
    the page writer's first pass calls the same code; here the items wait for their release, in
    memory or spooled, and are handed out in the order the release names them: head units when
    the head ends (metas first), body units when their outermost unit ends, in the order they
    started.
    """
    # Body units waiting for their outermost block: in memory, or all of them spooled.
    pending = []
    body_spooled = False
    direct = None
    block_item = items.block
    for actions in pages:
        for action in actions:
            kind = action[0]
            if kind == _BLOCK:
                item = block_item(action)
                if action[2]:
                    spool.add(action[1], _HEAD_ITEM, item)
                else:
                    body_spooled = _park(spool, pending, action[1], item, body_spooled)
                continue
            if kind == _RELEASE:
                waiting = action[1]
                ids = action[4]
                if not body_spooled and len(ids) == 1 and waiting == _RELEASED_BODY:
                    # The common case: one unit that waited in memory.
                    if len(pending) != 1:
                        raise RuntimeError(_NO_ITEM)
                    yield ids[0], pending.pop()[1][1]
                    continue
                if waiting == _RELEASED_DIRECT:
                    ready = [direct]
                    direct = None
                elif waiting == _RELEASED_HEAD:
                    ready = spool.pop_head()
                elif body_spooled:
                    ready = spool.pop_body(action[2], action[3])
                    body_spooled = False
                elif len(pending) == 1:
                    ready = [pending.pop()[1]]
                else:
                    # pending holds exactly the units that started inside this block.
                    pending.sort(key=_first)
                    ready = [entry[1] for entry in pending]
                    pending.clear()
                try:
                    for unit_id, (_, value) in zip(ids, ready, strict=True):
                        yield unit_id, value
                finally:
                    # A spool pop is closed also when the walk is closed while one of its items
                    # is out.
                    if type(ready) is not list:
                        ready.close()
            elif kind == _IMAGE:
                item = items.image(action)
                placement = action[3]
                if placement == _PARK:
                    body_spooled = _park(spool, pending, action[1], item, body_spooled)
                elif placement == _HEAD:
                    spool.add(action[1], _HEAD_ITEM, item)
                else:
                    direct = item
            elif kind == _META:
                spool.add(action[1], _HEAD_METADATA, items.meta(action))
            else:
                items.language(action[1])
