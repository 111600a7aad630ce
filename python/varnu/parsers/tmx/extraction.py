"""Reading a TMX file into the document model.

The native library builds the units: a simple record's from the texts it carries, a complex
unit's from its `tu` element. A unit of a shape the library leaves to this module (text that
needs Unicode's case or white-space rules) is read here with lxml: the element road, which is
also the oracle the native builder is tested against. Both roads ask the extractor's one
`plural_groups` (PluralGroups) for the gettext plural groups and the generated unit ids. Plural
forms of one gettext message travel as separate units: a group's first form is held back until
the group ends, so that no unit leaves the reader before a later form has completed it.
"""

from varnu import _interchange_native
from varnu._locales import several_locales_message
from varnu._typecheck import (
    check_bool,
    check_dict,
    check_exact,
    check_list,
    check_str,
    check_str_or_none,
    type_error,
)
from varnu.data.structure import Comment, Data, Meta, Plural, Tags, TargetData, TargetTags, TranslationStatus
from varnu.parsers.base import BaseExtractor
from varnu.parsers.interchange import _iter_native_units, header_framed, native_unit_batches, open_native_reader
from varnu.parsers.projection import fresh_projection, project_checked_batches, project_settled_batches
from varnu.parsers.tmx.base import TmxParser, _base_lang
from varnu.parsers.tmx.models import TmxParseMode
from varnu.parsers.tmx.props import TmxProps
from varnu.parsers.tmx.tags import TmxTagParser
from varnu.parsers.tmx.xml_utils import _etree, local_name
from varnu.types.content import TagSyntax

__all__ = ["ExtractItem", "TmxExtractor"]

ExtractItem = tuple[str, Data]

_ASYNC_BATCH_SIZE = 512

# Units built per crossing into the library.
_UNIT_BATCH_SIZE = 512

_NATIVE_STATUSES = {status.value: status for status in TranslationStatus}
_UNKNOWN = TranslationStatus.UNKNOWN

_XML_NAMESPACE = "{http://www.w3.org/XML/1998/namespace}"

# The core's TMX and gettext vocabulary, which the native readers and unit builder use.
_METADATA_ATTRIBUTES = _interchange_native.TMX_METADATA_ATTRIBUTES
# Unit property type -> extension key of the gettext data carried in TMX.
_GETTEXT_PROPS = dict(_interchange_native.GETTEXT_PROPS)
# Unit property type -> kind of the gettext comment it carries.
_PO_COMMENT_KINDS = dict(_interchange_native.GETTEXT_COMMENT_PROPS)
# The header's gettext properties as the header reading files them (property.<type>) -> the
# document extension key.
_PO_HEADER_KEYS = tuple(
    ("property." + prop.replace("-", "_"), key) for prop, key in _interchange_native.GETTEXT_HEADER_PROPS
)

_RECORD_EXPECTED = "tuple[bool, str, str, str | None, list, str, dict, bytes | None]"


def _fragment_parser():
    from lxml import etree

    return etree.XMLParser(
        resolve_entities=False,
        no_network=True,
        load_dtd=False,
        huge_tree=False,
        remove_comments=False,
        remove_pis=False,
        strip_cdata=True,
    )


def _check_record(record):
    if not (
        type(record) is tuple
        and len(record) == 8
        and type(record[0]) is bool
        and type(record[1]) is str
        and type(record[2]) is str
        and (record[3] is None or type(record[3]) is str)
        and type(record[4]) is list
        and type(record[5]) is str
        and type(record[6]) is dict
        and (record[7] is None or type(record[7]) is bytes)
    ):
        raise type_error(_RECORD_EXPECTED, record)
    return record


def _typed(name, check):
    slot = "_value_" + name.lstrip("_")

    def get(self):
        return getattr(self, slot)

    def set(self, value):
        setattr(self, slot, check(value))

    return property(get, set)


def _check_tag_parser(value):
    if not isinstance(value, TmxTagParser):
        raise type_error("varnu.parsers.tmx.tags.TmxTagParser", value)
    return value


def _check_prop_parser(value):
    if not isinstance(value, TmxProps):
        raise type_error("varnu.parsers.tmx.props.TmxProps", value)
    return value


def _check_mode(value):
    return check_exact(value, TmxParseMode)


def _check_any(value):
    return value


def _check_plural_groups(value):
    if not isinstance(value, _interchange_native.PluralGroups):
        raise type_error("varnu._interchange_native.PluralGroups", value)
    return value


def _settled_batches(extractor, reader, watch):
    from varnu._interchange_native import TmxUnits

    units = TmxUnits(extractor, watch["runtime_placeholders"], watch["inline_placeholders"],
                     watch["placeholder_syntaxes"])
    # The records are read ahead, as the whole read reads them.
    batches = native_unit_batches(reader, lambda: units, _UNIT_BATCH_SIZE, read_ahead=True)
    try:
        for batch in batches:
            yield batch, units.unsettled()
    finally:
        # The reader, and with it its reading thread, is closed before its header is read.
        batches.close()


class TmxExtractor(TmxParser, BaseExtractor):
    """Yields the units of a TMX file as (unit id, Data) pairs, in file order."""

    tag_parser = _typed("tag_parser", _check_tag_parser)
    prop_parser = _typed("prop_parser", _check_prop_parser)
    namespace = _typed("namespace", check_str)
    mode = _typed("mode", _check_mode)
    _native_reader = _typed("native_reader", _check_any)
    plural_groups = _typed("plural_groups", _check_plural_groups)

    _ASYNC_BATCH_SIZE = _ASYNC_BATCH_SIZE

    def __init__(
        self,
        filepath,
        source_language=None,
        target_language=None,
        domain=None,
        parse_header=True,
        mode=TmxParseMode.FULL,
    ):
        check_exact(mode, TmxParseMode)
        super().__init__(filepath, source_language, target_language, domain, parse_header)
        self.tag_parser = TmxTagParser()
        self.prop_parser = TmxProps()
        self.namespace = _XML_NAMESPACE
        self.mode = mode
        self._native_reader = None
        # The plural groups and generated ids of this reading, whichever road reads a unit.
        self.plural_groups = _interchange_native.PluralGroups()
        # Made when a unit first comes as a fragment: most files never need lxml here.
        self._fragment_parser = None
        # The file's locales that the source and target languages asked for resolved to.
        self._resolved_locales = {}

    def _native_tag_syntax(self):
        return TagSyntax.TMX_14

    # --- the native reader ------------------------------------------------------------------

    def _ensure_native_reader(self):
        reader = self._native_reader
        if reader is not None:
            closed = reader.closed
            check_bool(closed)
            if not closed:
                return reader
        reader = open_native_reader(
            self.filepath,
            "tmx",
            self.native_source or None,
            self.native_target or None,
            self.mode.value,
        )
        self._native_reader = reader
        return reader

    def _initialize_from_file(self):
        self.take_header(self._ensure_native_reader())

    def close(self):
        reader = self._native_reader
        if reader is not None:
            result = reader.close()
            if result is not None:
                raise type_error("None", result)
        return None

    def take_header(self, reader):
        """Take the document header of ``reader`` (a native reader, or its header's fields)."""
        source_locale = check_str_or_none(reader.source_locale)
        if source_locale is not None:
            self.source_locale = self.native_source = source_locale
        source_language = check_str_or_none(reader.source_language)
        if source_language is not None:
            self.source_language = source_language
        target_locale = check_str_or_none(reader.target_locale)
        if target_locale is not None:
            self.target_locale = self.native_target = target_locale
        target_language = check_str_or_none(reader.target_language)
        if target_language is not None:
            self.target_language = target_language
        self.target_locales = tuple(check_list(reader.target_locales))
        self.target_languages = tuple(check_list(reader.target_languages))
        if target_locale is None and len(self.target_locales) >= 2:
            # A reader that has met several target locales names none of them as the target.
            self.target_locale = self.target_language = None
        if self._parse_header:
            self.export_origin = check_str(reader.export_origin)
            self.export_timestamp = check_str(reader.export_timestamp)
            self.extensions.update(check_dict(reader.extensions))
            self._normalize_po_header_extensions()
        self.native_source_base = _base_lang(self.native_source)
        self.native_target_base = _base_lang(self.native_target)
        self._header_initialized = True

    _sync_native_metadata = take_header

    def unit_options(self):
        """What the native unit builder reads by: (mode, source locale, target locale, source
        base language, target base language, whether one target language was requested, domain)."""
        return (
            self.mode.value,
            self.source_locale,
            self.target_locale,
            self.native_source_base,
            self.native_target_base,
            self._requested_target_language,
            self.domain,
        )

    def element_unit(self, record):
        """The (unit id, Data) item of a native record, read by the element road."""
        return self._native_record(record)

    # --- units ------------------------------------------------------------------------------

    def _projected(self, options):
        # Without tags to render, the library projects the units in place as it makes them, as
        # the whole read does; the few it leaves as read are projected a list at a time.
        watch = fresh_projection(options)
        if watch is not None:
            items = project_settled_batches(
                self._extract_settled_batches(watch), options["runtime_placeholders"],
                options["inline_placeholders"], options["placeholder_syntaxes"],
            )
            if items is not None:
                return items
        # The library's batches are projected a list at a time and handed out without a frame
        # per unit.
        return project_checked_batches(
            self._extract_batches(), options["include_tags"], options["tag_syntax"], self._native_tag_syntax(),
            options["unsupported_tags"], options["runtime_placeholders"], options["inline_placeholders"],
            options["placeholder_syntaxes"],
        )

    def _extract(self):
        return header_framed(self, self._native_units)

    def _extract_batches(self):
        """`_extract` as the lists the library builds."""
        return header_framed(
            self, lambda reader: native_unit_batches(reader, self._unit_maker, _UNIT_BATCH_SIZE)
        )

    def _extract_settled_batches(self, watch):
        """`_extract_batches` with each unit projected in place as it is made where it can be
        (``watch``, of `unsettled_watch`): pairs of a list and the positions of the units left
        as read."""
        return header_framed(self, lambda reader: _settled_batches(self, reader, watch))

    def _unit_maker(self):
        from varnu._interchange_native import TmxUnits

        return TmxUnits(self)

    def _native_units(self, reader):
        """The units the library builds, a batch at a time; the reader is closed however the
        iteration ends."""
        return _iter_native_units(reader, self._unit_maker, _UNIT_BATCH_SIZE)

    def _native_record(self, record):
        complex_, unit_id, source, target, targets, status, extensions, xml = record
        if complex_:
            if xml is None:
                raise ValueError("Native TMX parser returned a complex unit without XML")
            parser = self._fragment_parser
            if parser is None:
                parser = self._fragment_parser = _fragment_parser()
            root = _etree().fromstring(xml, parser)
            element = root if local_name(root.tag) == "tu" else None
            if element is None:
                element = next((child for child in root if local_name(child.tag) == "tu"), None)
                if element is None:
                    raise ValueError("Native TMX parser returned an invalid unit fragment")
            return unit_id, self.extract_element(element)[1]
        # A unit without gettext data ends any plural group.
        self.plural_groups.end()
        if "unit_id" in extensions:
            check_str(extensions["unit_id"])
        else:
            extensions["unit_id"] = unit_id
        per_locale = {}
        for pair in targets:
            if type(pair) is not tuple or len(pair) != 2 or type(pair[0]) is not str or type(pair[1]) is not str:
                raise type_error("tuple[str, str]", pair)
            per_locale[pair[0]] = TargetData(pair[1] or None, _UNKNOWN)
        if self.domain:
            extensions["domain"] = self.domain
        return unit_id, Data(
            source, target, per_locale, None, None, Meta(), _NATIVE_STATUSES.get(status, _UNKNOWN), [], None, None, extensions
        )

    def _native_status(self, value):
        return _NATIVE_STATUSES.get(value, TranslationStatus.UNKNOWN)

    def extract_element(self, elem):
        tuid = elem.get("tuid") or ""
        unit_id = tuid or self._next_generated_unit_id()
        mode = self.mode
        full = mode is TmxParseMode.FULL
        has_metadata = full and self._has_metadata_attrs(elem)
        status_values = [] if mode is TmxParseMode.TEXT_WITH_STATUS else None
        source_text = target_text = ""
        source_map = source_parts = target_map = target_parts = None
        targets = {}
        xml_lang = self.namespace + "lang"
        parse_segment = self.tag_parser.parse_fast
        for child in elem:
            name = local_name(child.tag)
            if name == "tuv":
                lang = child.get(xml_lang) or child.get("lang") or ""
                locale = self._canonical_locale(lang) if lang else ""
                is_source = self._is_source_locale(locale)
                requested = self._requested_target_language
                if requested and not is_source and not self._is_requested_target_locale(locale):
                    continue
                seg = next((node for node in child if local_name(node.tag) == "seg"), None)
                if seg is None:
                    continue
                text, tag_map, parts = parse_segment(seg)
                if is_source:
                    source_text, source_map, source_parts = text, tag_map, parts
                elif requested:
                    target_text, target_map, target_parts = text, tag_map, parts
                elif locale:
                    self.register_target_locale(locale)
                    tags = None
                    if tag_map or parts:
                        tags = TargetTags(tag_map or {}, parts or [])
                    targets[locale] = TargetData(text or None, TranslationStatus.UNKNOWN, tags)
            elif name == "prop":
                if full:
                    has_metadata = True
                elif status_values is not None:
                    prop_type = (child.get("type") or "").lower()
                    if self.prop_parser.is_status_prop(prop_type):
                        status_values.append((child.text or "").strip().lower())
            elif name == "note" and full:
                has_metadata = True

        parsed = None
        status = TranslationStatus.UNKNOWN
        if full and has_metadata:
            parsed = self.prop_parser.parse_all(elem)
            status = parsed.status
        elif status_values is not None:
            status = self.prop_parser.status_from_values(status_values)
        tags = None
        if source_map is not None or target_map is not None:
            tags = Tags(source_map or {}, target_map or {}, source_parts or [], target_parts or [])
        extensions = dict(parsed.extensions) if parsed is not None else {}
        extensions["unit_id"] = tuid
        plural, po_comments = self._gettext_fields(elem, unit_id, extensions)
        if self._has_fuzzy_flag(extensions):
            status = TranslationStatus.DRAFT
        comments = list(parsed.comments) if parsed is not None else []
        self._merge_po_comments(comments, po_comments)
        if self.domain:
            extensions["domain"] = self.domain
        return unit_id, Data(
            source_text,
            target_text or None,
            targets,
            plural,
            tags,
            parsed.meta if parsed is not None else Meta(),
            status,
            comments,
            parsed.previous_context if parsed is not None else None,
            parsed.next_context if parsed is not None else None,
            extensions,
        )

    def _next_generated_unit_id(self):
        return self.plural_groups.next_generated_id()

    def _has_metadata_attrs(self, elem):
        attrs = elem.attrib
        return any(name in attrs for name in _METADATA_ATTRIBUTES)

    def _is_source_locale(self, locale):
        if not locale:
            return False
        if self.source_locale:
            return self._resolves(self.source_locale, locale, "source")
        return self._cached_base_lang(locale) == self.native_source_base

    def _is_requested_target_locale(self, locale):
        if not locale:
            return False
        if self.target_locale:
            return self._resolves(self.target_locale, locale, "target")
        return self._cached_base_lang(locale) == self.native_target_base

    def _resolves(self, wanted, locale, role):
        """Whether ``locale`` is the one the language ``wanted`` names, by the native reader's
        rule: the locale written alike, else, for a language without a region or script, the
        only locale of that language."""
        if locale != wanted and ("-" in wanted or self._cached_base_lang(locale) != self._cached_base_lang(wanted)):
            return False
        resolved = self._resolved_locales.get(role)
        if resolved is None or resolved == locale:
            self._resolved_locales[role] = locale
            return True
        if resolved == wanted:
            return False
        raise ValueError(several_locales_message("TMX file '%s'" % self.filepath, wanted, resolved, locale))

    def register_target_locale(self, locale):
        """Count ``locale`` among the document's target locales."""
        if locale in self.target_locales:
            return
        self.target_locales = self.target_locales + (locale,)
        self.target_languages = self.target_languages + (_base_lang(locale),)
        if len(self.target_locales) == 1:
            self.target_locale = locale
            self.target_language = self.target_languages[0]
        else:
            self.target_locale = None
            self.target_language = None

    # --- gettext data -----------------------------------------------------------------------

    def _gettext_fields(self, element, unit_id, extensions):
        po_comments = []
        # The previous-text lines, joined once at the end: joining them prop by prop would copy
        # the growing text again for every line.
        previous = None
        for child in element:
            if local_name(child.tag) != "prop":
                continue
            prop_type = (child.get("type") or "").lower()
            value = child.text or ""
            key = _GETTEXT_PROPS.get(prop_type)
            if key is not None:
                if key == "po_previous" and "po_previous" in extensions:
                    if previous is None:
                        previous = [check_str(extensions[key])]
                    previous.append(value)
                else:
                    extensions[key] = value
            elif prop_type in _PO_COMMENT_KINDS:
                po_comments.append(
                    Comment(value, extensions={"po_comment_kind": _PO_COMMENT_KINDS[prop_type]})
                )
        if previous is not None:
            extensions["po_previous"] = "\n".join(previous)
        groups = self.plural_groups
        index = check_str_or_none(extensions.get("gettext_index"))
        msgid_plural = check_str_or_none(extensions.get("po_msgid_plural"))
        if index is None and msgid_plural is None:
            groups.end()
            return None, po_comments
        index_text = index or "0"
        entry_index = check_str_or_none(extensions.get("po_entry_index"))
        if entry_index:
            root = entry_index
        else:
            head, bracket, _index = unit_id.rpartition("[")
            root = head if bracket else unit_id
        msgid_plural = msgid_plural or ""
        msgid, completes_root = groups.form(
            root, index_text, check_str_or_none(extensions.get("po_msgid")) or "", msgid_plural
        )
        if completes_root and msgid_plural:
            groups.complete_root(msgid_plural)
        plural = Plural(msgid_plural, extensions={"gettext_index": index_text})
        extensions.setdefault("po_msgid", msgid)
        if msgid_plural:
            extensions.setdefault("po_msgid_plural", msgid_plural)
        extensions.setdefault("gettext_index", index_text)
        extensions.setdefault("po_entry_index", root)
        msgctxt = check_str_or_none(extensions.get("po_msgctxt"))
        for comment in po_comments:
            if comment.extensions.get("po_comment_kind") == "extracted":
                comment.context_key = msgctxt
        return plural, po_comments

    def _merge_po_comments(self, comments, structured):
        if not structured:
            return
        texts = {comment.context for comment in structured}
        comments[:] = [comment for comment in comments if comment.context not in texts]
        comments.extend(structured)

    def _has_fuzzy_flag(self, extensions):
        flags = check_str(extensions.get("flags", ""))
        return any(piece.strip() == "fuzzy" for piece in flags.split(","))

    def _normalize_po_header_extensions(self):
        extensions = self.extensions
        for alias, key in _PO_HEADER_KEYS:
            value = extensions.get(alias)
            if value is not None:
                extensions[key] = check_str(value)


def element_reader(filepath, source_language, target_language, domain, mode, header):
    """An extractor set up as a native reader with ``header`` leaves one, for the complex units
    of a document the native library builds whole."""
    extractor = TmxExtractor(filepath, source_language, target_language, domain, True, TmxParseMode(mode))
    extractor.take_header(header)
    return extractor
