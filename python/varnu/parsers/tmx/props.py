"""The metadata of a TMX unit: usage data, comments, status, neighbouring context, extensions."""

from varnu import _interchange_native
from varnu._accelerators import STATUS_CODE
from varnu._records import DICT, LIST, checked, record
from varnu._typecheck import check_list, check_str
from varnu.data.structure import AdjacentContext, Comment, Meta, Origin, TranslationStatus
from varnu.parsers.tmx.xml_utils import local_name

__all__ = ["ParsedTmxProps", "TmxProps"]

_STATUS_BY_CODE = {
    1: TranslationStatus.APPROVED,
    2: TranslationStatus.REVIEWED,
    3: TranslationStatus.TRANSLATED,
    4: TranslationStatus.NEW,
    5: TranslationStatus.DRAFT,
    6: TranslationStatus.REJECTED,
}

# Property type -> the field it fills: "project", "system", "domain", "context_key", "comment".
_UNIT_FIELDS = dict(_interchange_native.TMX_UNIT_PROPS)
# Property type -> (context, field): 0 previous, 1 next; field 0 id, 1 source, 2 target.
_CONTEXT_TYPES = {
    prop_type: (side, field) for prop_type, side, field in _interchange_native.TMX_NEIGHBOUR_PROPS
}
# Status properties are known as well, by is_status_prop.
_KNOWN_PROPS = frozenset((*_UNIT_FIELDS, *_CONTEXT_TYPES))
_METADATA_ATTRIBUTES = ("lastusagedate", "creationdate", "changedate")


@record
class ParsedTmxProps:
    """Everything `TmxProps.parse_all` reads from one unit."""

    meta: Meta = checked(Meta)
    comments: list = checked(LIST)
    previous_context: AdjacentContext = checked(AdjacentContext, nullable=True)
    next_context: AdjacentContext = checked(AdjacentContext, nullable=True)
    status: TranslationStatus = checked(TranslationStatus)
    extensions: dict = checked(DICT)


def _empty_result():
    return ParsedTmxProps(Meta(), [], None, None, TranslationStatus.UNKNOWN, {})


def _usage_count(attrs):
    raw = attrs.get("usagecount") or ""
    if raw and raw.isdecimal():
        try:
            return int(raw)
        except ValueError:
            # More digits than the interpreter converts: no count, as for any other odd value.
            return None
    return None


def _context(values):
    if not any(values):
        return None
    return AdjacentContext(unit_id=values[0], source=values[1], target=values[2])


def _prop_children(element):
    for child in element:
        if local_name(child.tag) == "prop":
            yield child


class TmxProps:
    """Stateless interpreter of TMX unit properties, notes and attributes."""

    __slots__ = ("_known_props",)

    def __init__(self):
        self._known_props = _KNOWN_PROPS

    def parse_all(self, element):
        attrs = element.attrib
        timestamp = attrs.get("changedate")
        creator = attrs.get("creationid") or ""
        project = system = context_key = ""
        comments = []
        status_values = []
        extensions = {}
        contexts = [[None, None, None], [None, None, None]]
        has_content = False
        for child in element:
            name = local_name(child.tag)
            if name == "note":
                if child.text:
                    comments.append(Comment(child.text.strip(), timestamp))
                    has_content = True
                continue
            if name != "prop":
                continue
            has_content = True
            prop_type = (child.get("type") or "").lower()
            value = child.text or ""
            field = _UNIT_FIELDS.get(prop_type)
            if self.is_status_prop(prop_type):
                status_values.append(value.strip().lower())
            elif field == "project":
                project = value
            elif field == "system":
                system = value
            elif field == "domain":
                extensions["domain"] = value
            elif field == "context_key":
                context_key = value
            elif field == "comment":
                comments.append(Comment(value.strip(), timestamp))
            elif prop_type in _CONTEXT_TYPES:
                which, field = _CONTEXT_TYPES[prop_type]
                contexts[which][field] = value
            else:
                extensions["property." + self._normalize_key(prop_type or "unknown")] = value
        usage_count = _usage_count(attrs)
        meta_extensions = self.parse_meta_extensions_from_attrs(attrs)
        has_metadata = (
            usage_count is not None
            or any(name in attrs for name in _METADATA_ATTRIBUTES)
            or bool(meta_extensions)
        )
        if not has_content and not has_metadata:
            return _empty_result()
        self._finish_comments(comments, timestamp, creator, project, system, context_key)
        created = attrs.get("creationdate")
        meta = Meta(
            usage_count=usage_count,
            last_used=attrs.get("lastusagedate"),
            created=created or None,
            updated=timestamp,
            extensions=meta_extensions,
        )
        return ParsedTmxProps(
            meta,
            comments,
            _context(contexts[0]),
            _context(contexts[1]),
            self.status_from_values(status_values),
            extensions,
        )

    def _finish_comments(self, comments, timestamp, creator, project, system, context_key):
        if (project or system or creator or context_key) and not comments:
            comments.append(Comment(""))
        origin = None
        if system or project or creator:
            origin = Origin(system=system or None, project=project or None, creator_id=creator or None)
        for comment in comments:
            comment.origin = origin
            comment.context_key = context_key or None
            if not comment.timestamp:
                comment.timestamp = timestamp

    def parse_meta(self, element):
        attrs = element.attrib
        created = attrs.get("creationdate")
        return Meta(
            usage_count=_usage_count(attrs),
            last_used=attrs.get("lastusagedate"),
            created=created or None,
            updated=attrs.get("changedate"),
            extensions=self.parse_meta_extensions_from_attrs(attrs),
        )

    def parse_comments(self, element):
        attrs = element.attrib
        timestamp = attrs.get("changedate")
        project = system = context_key = ""
        comments = []
        for child in element:
            name = local_name(child.tag)
            if name == "note":
                if child.text:
                    comments.append(Comment(child.text.strip(), timestamp))
            elif name == "prop":
                prop_type = (child.get("type") or "").lower()
                value = child.text or ""
                if self.is_status_prop(prop_type):
                    continue
                field = _UNIT_FIELDS.get(prop_type)
                if field == "project":
                    project = value
                elif field == "system":
                    system = value
                elif field == "context_key":
                    context_key = value
                elif field == "comment":
                    comments.append(Comment(value.strip(), timestamp))
        self._finish_comments(
            comments, timestamp, attrs.get("creationid") or "", project, system, context_key
        )
        return comments

    def parse_status(self, element):
        values = []
        for child in _prop_children(element):
            if self.is_status_prop((child.get("type") or "").lower()):
                values.append((child.text or "").strip().lower())
        return self.status_from_values(values)

    def parse_adjacent_context(self, element):
        contexts = [[None, None, None], [None, None, None]]
        for child in _prop_children(element):
            prop_type = (child.get("type") or "").lower()
            if prop_type in _CONTEXT_TYPES and not self.is_status_prop(prop_type):
                which, field = _CONTEXT_TYPES[prop_type]
                contexts[which][field] = child.text or ""
        return _context(contexts[0]), _context(contexts[1])

    def parse_meta_extensions(self, element):
        return self.parse_meta_extensions_from_attrs(element.attrib)

    def parse_meta_extensions_from_attrs(self, attrs):
        extensions = {}
        change_id = attrs.get("changeid")
        if change_id:
            extensions["change_id"] = change_id
        usage = attrs.get("usagecount")
        if usage:
            extensions["usage_count_raw"] = usage
        return extensions

    def parse_extensions(self, element):
        extensions = {}
        for child in _prop_children(element):
            prop_type = (child.get("type") or "unknown").lower()
            if prop_type in self._known_props or self.is_status_prop(prop_type):
                continue
            extensions["property." + self._normalize_key(prop_type)] = child.text or ""
        return extensions

    def is_status_prop(self, prop_type):
        check_str(prop_type)
        return _interchange_native.is_tmx_status_prop(prop_type)

    def _normalize_key(self, value):
        check_str(value)
        return value.lower().replace(" ", "_").replace("-", "_")

    def status_from_values(self, values):
        check_list(values)
        for value in values:
            check_str(value)
        for value in reversed(values):
            status = _STATUS_BY_CODE.get(STATUS_CODE(value))
            if status is not None:
                return status
        return TranslationStatus.UNKNOWN
