"""Reading an XLIFF 1.2, 2.0 or 2.1 file into the document model.

Units arrive as records of the native XLIFF reader. A simple record already holds everything
its unit has; a complex record carries the unit's `trans-unit` (1.x) or `segment` (2.x) element,
built by the native unit builder where it can, else read here with lxml: the element road, also
the oracle the native builder is tested against. Plural forms of one gettext message are
separate units linked through the extractor's `plural_groups` (PluralGroups): a group's first
form is held back until the group ends, so that no unit leaves the reader before a later form
has completed it.
"""

import re
from typing import Optional

from lxml import etree

from varnu import _interchange_native, _native
from varnu._locales import base_language
from varnu._records import INT, STR, checked, record
from varnu._typecheck import (
    check_bool,
    check_dict,
    check_list,
    check_str,
    check_str_or_none,
    check_tuple,
    type_error,
)
from varnu.data.structure import Comment, Data, Meta, Plural, Tags, TargetData, TargetTags, TranslationStatus
from varnu.parsers._plural_groups import hold_plural_groups
from varnu.parsers.base import BaseExtractor
from varnu.parsers.interchange import (
    _iter_native_units,
    header_framed,
    iter_native_records,
    native_unit_batches,
    open_native_reader,
)
from varnu.parsers.projection import project_checked_lists, project_fresh_lists
from varnu.parsers.tmx.extraction import _check_plural_groups, _check_record, _fragment_parser, _typed
from varnu.parsers.tmx.xml_utils import find_child, iterparse_safe, local_name
from varnu.parsers.xliff.tags import XliffTagParser
from varnu.types.content import TagSyntax

__all__ = ["ExtractItem", "XliffExtractor", "XliffFileContext"]

ExtractItem = tuple[str, Data]

_ASYNC_BATCH_SIZE = 64
# Records read per call into the native library.
_UNIT_BATCH_SIZE = 256

_NATIVE_UNIT_NOTE_PREFIX = "__varnu_native_xliff_unit_note."
_NATIVE_STATUSES = {status.value: status for status in TranslationStatus}

_XML_SPACE = "{http://www.w3.org/XML/1998/namespace}space"

# state -> status, by version (the core's XLIFF vocabulary, which the native readers use).
_V1_STATES = {state: TranslationStatus(word) for state, word in _interchange_native.XLIFF_V1_STATES}
_V2_STATES = {state: TranslationStatus(word) for state, word in _interchange_native.XLIFF_V2_STATES}

# context-type -> extension key of the gettext data carried in XLIFF (the core's
# gettext vocabulary, which the native readers use).
_GETTEXT_CONTEXTS = dict(_interchange_native.GETTEXT_PROPS)
# prop-type of the first header -> document extension key (the core's gettext vocabulary).
_PO_HEADER_PROPS = dict(_interchange_native.GETTEXT_HEADER_PROPS)
_UNIT_ELEMENTS = frozenset(("trans-unit", "unit", "segment"))
# The names a converted gettext catalogue carries (the core's XLIFF vocabulary).
_PLURAL_RESTYPE = _interchange_native.XLIFF_PLURAL_GROUP_RESTYPE
_TRANSLATOR_NOTE_FROM = _interchange_native.XLIFF_TRANSLATOR_NOTE_FROM
_EXTRACTED_COMMENT_CONTEXT = _interchange_native.XLIFF_EXTRACTED_COMMENT_CONTEXT
# lxml appends the position to libxml2's message; the reader's form puts the line in front.
_POSITION_SUFFIX = re.compile(r", line \d+, column \d+$")


def _syntax_message(error):
    return _POSITION_SUFFIX.sub("", str(error.msg)).strip() or "parse error"


@record
class XliffFileContext:
    """The `file` element a unit belongs to."""

    index: int = checked(INT)
    original: str = checked(STR)
    source_locale: str = checked(STR)
    target_locale: Optional[str] = checked(STR, nullable=True)
    data_type: str = checked(STR)
    tool_name: Optional[str] = checked(STR, nullable=True, default=None)
    tool_version: Optional[str] = checked(STR, nullable=True, default=None)


def _check_tag_parser(value):
    if not isinstance(value, XliffTagParser):
        raise type_error("varnu.parsers.xliff.tags.XliffTagParser", value)
    return value


def _check_context(value):
    if not isinstance(value, XliffFileContext):
        raise type_error("varnu.parsers.xliff.extraction.XliffFileContext", value)
    return value


def _any(value):
    return value


def _attribute(element, name):
    value = element.get(name)
    return value if value is not None else ""


def _children_named(element, name):
    return element.iterchildren("{*}" + name)


def _child(element, name):
    """The first child element of local name ``name``, in any namespace or none."""
    return element.find("{*}" + name)


def _own_text(element):
    return element.text or ""


def _form_index(suffix):
    """The digits of "N]" when ``suffix`` has that form, else None."""
    if not suffix.endswith("]"):
        return None
    digits = suffix[:-1]
    if digits and all(character.isdigit() for character in digits):
        return digits
    return None


def _native_unit_builder():
    """The native library's unit builder, imported on first use."""
    global _build_unit
    if _build_unit is None:
        from varnu._interchange_native import build_xliff_unit

        _build_unit = build_xliff_unit
    return _build_unit


_build_unit = None


class XliffExtractor:
    """Yields the units of an XLIFF file as (unit id, Data) pairs, in file order."""

    filepath = _typed("filepath", check_str)
    version = _typed("version", check_str)
    source_locale = _typed("source_locale", check_str_or_none)
    target_locale = _typed("target_locale", check_str_or_none)
    source_language = _typed("source_language", check_str_or_none)
    target_language = _typed("target_language", check_str_or_none)
    target_locales = _typed("target_locales", check_tuple)
    target_languages = _typed("target_languages", check_tuple)
    export_origin = _typed("export_origin", check_str)
    export_timestamp = _typed("export_timestamp", check_str)
    extensions = _typed("extensions", check_dict)
    tag_parser = _typed("tag_parser", _check_tag_parser)
    _initialized = _typed("initialized", check_bool)
    _native_reader = _typed("native_reader", _any)
    plural_groups = _typed("plural_groups", _check_plural_groups)

    _ASYNC_BATCH_SIZE = _ASYNC_BATCH_SIZE

    def __init__(self, filepath, *, events=False):
        check_bool(events)
        self.filepath = filepath
        # Read over the event reader first, as the whole read reads (the import roads).
        self._events = events
        self.version = "1.2"
        self.source_locale = None
        self.target_locale = None
        self.source_language = None
        self.target_language = None
        self.target_locales = ()
        self.target_languages = ()
        self.export_origin = ""
        self.export_timestamp = ""
        self.extensions = {"input_format": "xliff"}
        self.tag_parser = XliffTagParser()
        self._initialized = False
        self._native_reader = None
        # The plural groups of this reading, whichever road reads a unit.
        self.plural_groups = _interchange_native.PluralGroups()
        self._fragment_parser = _fragment_parser()

    # --- entry points -----------------------------------------------------------------------

    extract = BaseExtractor.extract
    extract_async = BaseExtractor.extract_async
    def _projected_async(self, options):
        from varnu.parsers.async_bridge import AsyncExtractionBridge

        # The library's lists cross to the event loop as they are: no step per unit on the worker.
        return AsyncExtractionBridge.from_batches(lambda: self._projected_lists(options))

    def _projected(self, options):
        from varnu._interchange_native import flat_items

        return flat_items(self._projected_lists(options))

    def _projected_lists(self, options):
        # The header fields are filled when the lists are returned. Without tags to render, the
        # units are projected in place while fresh, as the whole read does; otherwise the
        # library's batches are projected a list at a time.
        self._initialize_from_file()
        lists = project_fresh_lists(self._extract_batches(), options)
        if lists is not None:
            return lists
        return project_checked_lists(
            self._extract_batches(), options["include_tags"], options["tag_syntax"], self._native_tag_syntax(),
            options["unsupported_tags"], options["runtime_placeholders"], options["inline_placeholders"],
            options["placeholder_syntaxes"],
        )

    def _extract_batches(self):
        """`_extract` as the lists the library builds."""
        return header_framed(
            self, lambda reader: native_unit_batches(reader, self._unit_maker(), _UNIT_BATCH_SIZE)
        )

    def _unit_maker(self):
        # A builder replaced by another leaves every complex unit to the element road.
        build_complex = _native_unit_builder() is _interchange_native.build_xliff_unit
        return lambda: _interchange_native.XliffUnits(self, build_complex)

    def _native_tag_syntax(self):
        return self._native_syntax()

    def _extract(self):
        return header_framed(self, self._native_units)

    def _native_units(self, reader):
        """The units the library builds, a batch at a time (those of shapes it leaves come from
        `element_unit`); the reader is closed however the iteration ends."""
        return _iter_native_units(reader, self._unit_maker(), _UNIT_BATCH_SIZE)

    def _record_items(self, reader):
        """The same units converted here from the reader's records, one at a time: the road the
        native one is held equal to."""
        return hold_plural_groups(iter_native_records(reader), self._convert_record, self)

    def _convert_record(self, record):
        return self._native_record(_check_record(record))

    def _initialize_from_file(self):
        if self._initialized:
            return
        reader = self._ensure_native_reader()
        self.take_header(reader)
        self._read_po_header_extensions()
        self._initialized = True

    def _ensure_native_reader(self):
        reader = self._native_reader
        if reader is not None:
            closed = reader.closed
            check_bool(closed)
            if not closed:
                return reader
        reader = open_native_reader(self.filepath, "xliff", events=self._events)
        self._native_reader = reader
        return reader

    def close(self):
        reader = self._native_reader
        if reader is None:
            return
        closed = reader.closed
        check_bool(closed)
        if not closed:
            result = reader.close()
            if result is not None:
                raise type_error("None", result)

    # --- document metadata ------------------------------------------------------------------

    def take_header(self, reader):
        """Take the document header of ``reader`` (a native reader, or its header's fields)."""
        self.version = check_str(reader.version)
        self.extensions["xliff_version"] = check_str(reader.version)
        self.source_locale = reader.source_locale
        self.target_locale = reader.target_locale
        self.source_language = reader.source_language
        self.target_language = reader.target_language
        self.target_locales = tuple(check_list(reader.target_locales))
        self.target_languages = tuple(check_list(reader.target_languages))
        self.export_origin = reader.export_origin
        self.export_timestamp = reader.export_timestamp
        self.extensions.update(check_dict(reader.extensions))

    _sync_native_metadata = take_header

    def _read_po_header_extensions(self):
        extensions = self.extensions
        label = "XLIFF file '%s'" % self.filepath
        with open(self.filepath, "rb") as stream:
            # The parser, safety settings and markup limits of every other XML road, so that a
            # file this scan cannot read is refused as the native reader refuses it.
            events = iterparse_safe(stream, ("start", "end"), label=label)
            # The elements open, innermost last, to name the one a cut file ends inside.
            open_names = []
            try:
                for event, element in events:
                    name = local_name(element.tag)
                    if event == "start":
                        open_names.append(name)
                        continue
                    open_names.pop()
                    if name == "header":
                        for node in element.iter():
                            if local_name(node.tag) != "prop":
                                continue
                            key = _PO_HEADER_PROPS.get(node.get("prop-type", ""))
                            if key is not None:
                                extensions[key] = node.text or ""
                        return
                    if name in _UNIT_ELEMENTS:
                        return
            except etree.XMLSyntaxError as error:
                if error.code == etree.ErrorTypes.ERR_DOCUMENT_END and open_names:
                    reason = _native.xml_ended_inside(open_names[-1])
                else:
                    reason = _syntax_message(error)
                raise ValueError("%s cannot be read: line %d: %s" % (label, error.lineno, reason)) from None

    def settle_streamed_target(self):
        """A streamed document names the target locale its header read met in the first file
        element only where the file selects it: every target-language the file declares is
        that one (a file element that declares none takes it). Otherwise the document names no
        target locale, names the locales the scan found, and its writers split the units by the
        locale each one carries."""
        if self.target_locale is None or not self.version.startswith("1"):
            # A 2.x file names its one target on the root.
            return
        declared = _declared_target_languages(self.filepath)
        if declared != [self.target_locale]:
            self.target_locale = self.target_language = None
            self.target_locales = tuple(locale for locale in declared if locale is not None)
            self.target_languages = tuple(self._base_language(locale) for locale in self.target_locales)

    def _file_context(self, element, index):
        if type(index) is not int:
            raise type_error("int", index)
        original = element.get("original") or element.get("id") or ""
        source = element.get("source-language") or self.source_locale or ""
        target = element.get("target-language") or self.target_locale
        return XliffFileContext(index, original, source, target, element.get("datatype") or "")

    def _set_document_languages(self, context):
        _check_context(context)
        if self.source_locale is None and context.source_locale:
            self.source_locale = context.source_locale
            self.source_language = self._base_language(context.source_locale)
        target = context.target_locale
        if self.target_locale is None and target:
            self.target_locale = target
            self.target_language = self._base_language(target)
        if target and target not in self.target_locales:
            self.target_locales = self.target_locales + (target,)
            self.target_languages = self.target_languages + (self._base_language(target),)
        if len(self.target_locales) > 1:
            self.target_locale = None
            self.target_language = None

    # --- native records ---------------------------------------------------------------------

    def element_unit(self, record):
        """The (unit id, Data) item of a native record, read by the element road where the native
        builder leaves it."""
        return self._native_record(record)

    def _native_record(self, record):
        complex_, unit_id, source, target, targets, status, extensions, xml = record
        for pair in targets:
            if type(pair) is not tuple or len(pair) != 2 or type(pair[0]) is not str or type(pair[1]) is not str:
                raise type_error("tuple[str, str]", pair)
        if complex_ and xml is not None:
            # The common shapes are read natively; the element road below reads the rest.
            data = _native_unit_builder()(record, self.version, self.target_locale, self.plural_groups)
            if data is not None:
                return unit_id, data
        comments = self._native_unit_comments(extensions)
        if not complex_:
            unit_status = self._native_status(status)
            per_locale = {}
            for locale, text in targets:
                per_locale[locale] = TargetData(text, unit_status)
            plural = self._native_gettext_plural(unit_id, source, extensions)
            return unit_id, Data(
                source, target, per_locale, plural, None, Meta(), unit_status, comments, None, None, extensions
            )
        if xml is None:
            raise ValueError("Native XLIFF parser returned a complex unit without XML")
        root = etree.fromstring(xml, self._fragment_parser)
        v1 = self.version.startswith("1")
        expected = "trans-unit" if v1 else "segment"
        element = root if local_name(root.tag) == expected else find_child(root, expected)
        if element is None:
            raise ValueError("Native XLIFF parser returned an invalid unit fragment")
        context = XliffFileContext(
            int(extensions.get("resource_index", "0")),
            extensions.get("resource", ""),
            self.source_locale or "",
            targets[0][0] if targets else self.target_locale,
            extensions.get("data_type", ""),
        )
        if v1:
            return unit_id, self._parse_unit(element, context)[1]
        self._end_plural_group()
        data = self._parse_v2_segment(element, context)[1]
        data.comments.extend(comments)
        data.extensions.update(extensions)
        return unit_id, data

    def _native_unit_comments(self, extensions):
        try:
            keys = [key for key in extensions if key.startswith(_NATIVE_UNIT_NOTE_PREFIX)]
        except AttributeError:
            keys = [check_str(key) for key in extensions]
        if not keys:
            return []
        keys.sort(key=lambda key: int(key[len(_NATIVE_UNIT_NOTE_PREFIX) :]))
        return [Comment(check_str(extensions.pop(key))) for key in keys]

    def _native_status(self, value):
        check_str(value)
        return _NATIVE_STATUSES.get(value, TranslationStatus.UNKNOWN)

    # --- units read from their elements -----------------------------------------------------

    def _parse_unit(self, element, file_context):
        _check_context(file_context)
        source = _child(element, "source")
        target = _child(element, "target")
        source_text, source_map, source_parts = self._parse_segment(source)
        target_text, target_map, target_parts = self._parse_segment(target)
        status = self._status(target)
        raw_id = _attribute(element, "id")
        key = raw_id or str(file_context.index)
        tags = None
        if source_map or target_map:
            tags = Tags(source_map, target_map, source_parts, target_parts)
        targets = self._unit_targets(file_context, target, target_text, target_map, target_parts, status)
        extensions = self._extensions(element, file_context, raw_id)
        if self._has_fuzzy_flag(extensions):
            status = TranslationStatus.DRAFT
        plural = self._gettext_plural(element, extensions)
        return key, Data(
            source_text,
            None if targets or target is None else target_text,
            targets,
            plural,
            tags,
            Meta(),
            status,
            self._comments(element),
            None,
            None,
            extensions,
        )

    def _unit_targets(self, file_context, target, text, tag_map, parts, status):
        if file_context.target_locale is None or target is None:
            return {}
        tags = TargetTags(tag_map, parts) if tag_map or parts else None
        return {file_context.target_locale: TargetData(text, status, tags)}

    def _parse_segment(self, element):
        if element is None:
            return "", {}, []
        return self.tag_parser.parse_fast(element)

    def _parse_v2_segment(self, element, file_context):
        _check_context(file_context)
        source = _child(element, "source")
        target = _child(element, "target")
        source_text, source_map, source_parts = self._parse_segment(source)
        target_text, target_map, target_parts = self._parse_segment(target)
        status = self._v2_status(element)
        unit = element.getparent()
        while unit is not None and local_name(unit.tag) != "unit":
            unit = unit.getparent()
        unit_id = _attribute(unit, "id") if unit is not None else ""
        segment_id = _attribute(element, "id")
        if unit_id and segment_id:
            key = unit_id + ":" + segment_id
        else:
            key = segment_id or unit_id or str(file_context.index)
        tags = None
        if source_map or target_map:
            tags = Tags(source_map, target_map, source_parts, target_parts)
        targets = self._unit_targets(file_context, target, target_text, target_map, target_parts, status)
        extensions = self._extensions(element, file_context, unit_id)
        if segment_id:
            extensions["segment_id"] = segment_id
        extensions["xliff_version"] = self.version
        return key, Data(
            source_text,
            None if targets or target is None else target_text,
            targets,
            None,
            tags,
            Meta(),
            status,
            self._comments(unit if unit is not None else element),
            None,
            None,
            extensions,
        )

    # --- statuses, notes and extension keys -------------------------------------------------

    def _status(self, target):
        if target is None:
            return TranslationStatus.NEW
        return _V1_STATES.get(_attribute(target, "state").lower(), TranslationStatus.UNKNOWN)

    def _v2_status(self, element):
        state = _attribute(element, "state") or "initial"
        return _V2_STATES.get(state.lower(), TranslationStatus.UNKNOWN)

    def _comments(self, element):
        comments = []
        for note in _children_named(element, "note"):
            kind = "translator" if note.get("from") == _TRANSLATOR_NOTE_FROM else "extracted"
            comments.append(Comment(_own_text(note).strip(), extensions={"po_comment_kind": kind}))
        parent = element.getparent()
        if (
            parent is not None
            and local_name(parent.tag) == "group"
            and parent.get("restype") == _PLURAL_RESTYPE
            and _attribute(element, "id").endswith("[0]")
        ):
            for child in parent:
                name = local_name(child.tag)
                if name == "context-group":
                    for context in _children_named(child, "context"):
                        text = _own_text(context)
                        if text and context.get("context-type") == _EXTRACTED_COMMENT_CONTEXT:
                            comments.append(Comment(text.strip(), extensions={"po_comment_kind": "extracted"}))
                elif name == "note":
                    text = _own_text(child)
                    if text:
                        comments.append(Comment(text.strip(), extensions={"po_comment_kind": "extracted"}))
        return comments

    def _extensions(self, element, file_context, unit_id):
        _check_context(file_context)
        check_str(unit_id)
        extensions = {
            "resource": file_context.original,
            "resource_index": str(file_context.index),
            "unit_id": unit_id,
        }
        if file_context.data_type:
            extensions["data_type"] = file_context.data_type
        space = element.get(_XML_SPACE)
        if space:
            extensions["space"] = space
        restype = element.get("restype")
        if restype:
            extensions["xliff_restype"] = restype
        for node in element.iter("{*}context"):
            if node.text is None:
                continue
            key = _GETTEXT_CONTEXTS.get(node.get("context-type", ""))
            if key is None:
                continue
            if key == "po_previous" and key in extensions:
                extensions[key] = extensions[key] + "\n" + node.text
            else:
                extensions[key] = node.text
        return extensions

    def _has_fuzzy_flag(self, extensions):
        check_dict(extensions)
        flags = extensions.get("flags", "")
        return any(piece.strip() == "fuzzy" for piece in flags.split(","))

    # --- gettext plural groups --------------------------------------------------------------

    def _gettext_plural(self, element, extensions):
        check_dict(extensions)
        parent = element.getparent()
        member = (
            parent is not None
            and local_name(parent.tag) == "group"
            and parent.get("restype") == _PLURAL_RESTYPE
        )
        unit_id = _attribute(element, "id")
        base, bracket, suffix = unit_id.rpartition("[")
        index = _form_index(suffix) if bracket else None
        if not member and index is None:
            self._end_plural_group()
            return None
        if index is None:
            index = "0"
        if member:
            root_id = parent.get("id") or unit_id
        else:
            root_id = base
        source = _child(element, "source")
        source_text = "".join(source.itertext()) if source is not None else ""
        msgid = extensions.get("po_msgid", source_text)
        msgid_plural = extensions.get("po_msgid_plural")
        if msgid_plural is None:
            msgid_plural = "" if index == "0" else source_text
        return self._plural_form(root_id, index, msgid, msgid_plural, extensions)

    def _native_gettext_plural(self, unit_id, source, extensions):
        if type(unit_id) is not str or type(source) is not str or type(extensions) is not dict:
            check_str(unit_id)
            check_str(source)
            check_dict(extensions)
        if not unit_id.endswith("]"):
            self._end_plural_group()
            return None
        base, bracket, suffix = unit_id.rpartition("[")
        index = _form_index(suffix) if bracket else None
        if index is None:
            self._end_plural_group()
            return None
        msgid_plural = "" if index == "0" else source
        return self._plural_form(base, index, source, msgid_plural, extensions)

    def _plural_form(self, root_id, index, msgid, msgid_plural, extensions):
        """Registers or completes the plural group of ``root_id``; the form's own Plural."""
        groups = self.plural_groups
        msgid, completes_root = groups.form(root_id, index, msgid, msgid_plural)
        if completes_root:
            groups.complete_root(msgid_plural)
        plural = Plural(msgid_plural, extensions={"gettext_index": index})
        extensions.setdefault("po_msgid", msgid)
        if msgid_plural:
            extensions.setdefault("po_msgid_plural", msgid_plural)
        extensions.setdefault("gettext_index", index)
        extensions.setdefault("po_entry_index", root_id)
        return plural

    def _end_plural_group(self):
        """A unit that is no plural form ends any plural group."""
        self.plural_groups.end()

    # --- languages and tag syntax -----------------------------------------------------------

    def _base_language(self, locale):
        check_str(locale)
        return base_language(locale)

    def _set_root_languages(self, element):
        source = element.get("srcLang")
        target = element.get("trgLang")
        if source:
            self.source_locale = source
            self.source_language = self._base_language(source)
        if target:
            language = self._base_language(target)
            self.target_locale = target
            self.target_language = language
            self.target_locales = (target,)
            self.target_languages = (language,)

    def _native_syntax(self):
        version = self.version
        if version.startswith("2.1"):
            return TagSyntax.XLIFF_21
        if version.startswith("2"):
            return TagSyntax.XLIFF_20
        return TagSyntax.XLIFF_12


# A target-language attribute's value, after its name.
_ATTRIBUTE_VALUE = re.compile(r"""\s*=\s*(?:"([^"<&]*)"|'([^'<&]*)')""")


# Bytes the scan below reads at a time: it holds one such block and the short tail carried over.
_SCAN_BLOCK = 1 << 20


def _declared_target_languages(filepath):
    """The values of the target-language attributes in the file, each once, in the order met, by
    a scan of its bytes that parses nothing; None stands for a value it cannot tell (an entity,
    a cut tag). The scan may also meet the name in text, which can only add values and so never
    makes a file seem to select one target locale that it does not."""
    # Read block by block rather than mapped: a mapping's pages count as the process's own once
    # the scan has touched them, so memory would grow with the file.
    with open(filepath, "rb") as stream:
        first = stream.read(_SCAN_BLOCK)
        head = first[:2]
        if head in (b"\xff\xfe", b"<\x00"):
            encoding = "utf-16-le"
        elif head in (b"\xfe\xff", b"\x00<"):
            encoding = "utf-16-be"
        else:
            encoding = "utf-8"
        name = "target-language".encode(encoding)
        window = 256 * len("=".encode(encoding))
        found = {}
        # One buffer, refilled in place after the few bytes carried over: a name whose value
        # runs past the block, or what may begin one.
        buffer = bytearray(len(name) + window + _SCAN_BLOCK)
        room = memoryview(buffer)
        filled = len(first)
        buffer[:filled] = first
        ended = not first
        start = 0
        while True:
            at = buffer.find(name, start, filled)
            end = at + len(name)
            if at >= 0 and (ended or end + window <= filled):
                tail = buffer[end:min(end + window, filled)].decode(encoding, "replace")
                match = _ATTRIBUTE_VALUE.match(tail)
                value = None if match is None else match.group(1) if match.group(1) is not None else match.group(2)
                found[value] = None
                start = end
                continue
            if ended:
                break
            keep = at if at >= 0 else max(start, filled - len(name) + 1)
            carried = filled - keep
            buffer[:carried] = buffer[keep:filled]
            got = stream.readinto(room[carried:carried + _SCAN_BLOCK])
            ended = not got
            filled = carried + got
            start = 0
        room.release()
    return list(found)


def element_reader(filepath, header):
    """An extractor set up as a native reader with ``header`` leaves one, for the complex units
    of a document the native library builds whole."""
    extractor = XliffExtractor(filepath)
    extractor.take_header(header)
    extractor._read_po_header_extensions()
    extractor._initialized = True
    return extractor
