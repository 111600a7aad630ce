"""The document facade: one whole document to read, query, walk, match against and save.

`Varnu` holds a `BaseStructure` (the caller's own object, never copied) and six caches derived
from it: the id list and position map used for stepping, and the match indexes used by the fuzzy
search. The caller may change the document at any time, so every cache is compared with the
document before it is used and rebuilt when it no longer matches.

The similarity ratio of matching is the native one (`varnu._native.similarity_ratio`); a search
hands all its candidates to the native side at once, which compares them without the GIL.
"""

import dataclasses
import enum
import heapq
import shutil
import tempfile
from collections import Counter
from pathlib import Path
from typing import TypeVar

from varnu import _forward, _native
from varnu._projection_options import checked as _read_options
from varnu._typecheck import (
    check_bool,
    check_count,
    check_exact,
    check_int,
    check_str,
    check_str_or_none,
    type_error,
)
from varnu._write_signatures import WRITERS
from varnu.data.structure import BaseStructure, Data
from varnu.db.matching import _canonical_match_text, _reformed_translation, normalize_text as _normalize_text
from varnu.export_projection import prepare_export_data
from varnu.format_detection import VarnuInputFormat, detect_format_from_bytes
from varnu.io._twin import _mark_coroutine_function, run_to_completion
from varnu.io.atomic import atomic_output_path
from varnu.io.stream_json import VarnuJsonContext, write_jsonl_file, write_varnu_json_stream  # noqa: F401
from varnu.placeholders import CanonicalPlaceholderText
from varnu.types.content import TagSyntax, UnsupportedTagPolicy
from varnu.types.match import MatchResult

__all__ = ["MatchResult", "Varnu"]

_STRUCTURE = "varnu.data.structure.BaseStructure"
_DATA = "varnu.data.structure.Data"
_QUERY_MATCH = "varnu.placeholders.CanonicalPlaceholderText or None"

_NATIVE_TAG_SYNTAX = TagSyntax.NATIVE
_ERROR_POLICY = UnsupportedTagPolicy.ERROR


# The suffix the byte payload is saved under, so that reading it detects the same format.
_PAYLOAD_SUFFIX = {
    VarnuInputFormat.VARNU: ".varnu",
    VarnuInputFormat.VARNU_JSON: ".json",
    VarnuInputFormat.TMX: ".tmx",
    VarnuInputFormat.XLIFF: ".xliff",
    VarnuInputFormat.CSV: ".csv",
    VarnuInputFormat.XLSX: ".xlsx",
    VarnuInputFormat.DOCX: ".docx",
    VarnuInputFormat.PPTX: ".pptx",
    VarnuInputFormat.HTML: ".html",
    VarnuInputFormat.PO: ".po",
    VarnuInputFormat.JSON_I18N: ".json",
    VarnuInputFormat.IDML: ".idml",
}

# Extension keys under which readers record the path of the file they read.
_SOURCE_FILE_KEYS = ("source_file", "source_html", "source_idml", "source_docx", "source_pptx")

# `output`: the public writer of each suffix, and for the writers that rebuild a source file the
# extension key that names it (a non-empty "source_file" wins over it).
_OUTPUTS = _forward.suffixes(WRITERS)
_NO_IDML_SOURCE = (
    "Original IDML file path not found in document extensions. Cannot export IDML without source IDML."
)


def _check_structure(document):
    if type(document) is not BaseStructure:
        raise type_error(_STRUCTURE, document)
    return document


def _units_match(data, ids, snapshot):
    """Whether the document still has the ids (and, unless ``snapshot`` is None, the sources)
    the caches were built from; a unit of the wrong type is a type error."""
    verdict = _native.units_match(data, ids, snapshot)
    if verdict < 0:
        for unit_id, unit in data.items():
            _check_unit(unit_id, unit)
    return verdict == 1


def _check_unit(unit_id, unit):
    check_str(unit_id)
    if type(unit) is not Data:
        raise type_error(_DATA, unit)
    return unit


def _read_document(path, options):
    # The import pipeline is loaded on the first read, never with this module; the options were
    # checked by the facade's own call, so the road below the pipeline's entry point is taken.
    from varnu.importers import road

    return road("import_file")(options, path)


def _forget_payload(document, payload):
    """Drop the extension entries that name the removed payload file: a document read from
    bytes has no source file on disk, and must not claim one."""
    extensions = document.extensions
    for key in _SOURCE_FILE_KEYS:
        value = extensions.get(key)
        if isinstance(value, (str, Path)) and str(value) == payload:
            del extensions[key]


# What a failure names in place of the payload file, which is gone when the caller sees it.
_PAYLOAD_NAME = "<bytes given to Varnu.parse_bytes>"


def _unname_payload(error, payload):
    """Make ``error`` (in place, so its type and fields stay) name the caller's bytes instead of
    the payload file."""
    if isinstance(error, OSError):
        if error.filename == payload:
            error.filename = _PAYLOAD_NAME
        if error.filename2 == payload:
            error.filename2 = _PAYLOAD_NAME
        return
    args = error.args
    if len(args) == 1 and isinstance(args[0], str) and payload in args[0]:
        error.args = (args[0].replace("'%s'" % payload, _PAYLOAD_NAME).replace(payload, _PAYLOAD_NAME),)


class _Field:
    """A checked slot of `Varnu`: assignment checks the type, deletion is refused."""

    def __init__(self, slot, check):
        self._slot = slot
        self._check = check

    def __set_name__(self, owner, name):
        self._name = name

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        return self._slot.__get__(instance, owner)

    def __set__(self, instance, value):
        self._check(value)
        self._slot.__set__(instance, value)

    def __delete__(self, instance):
        raise AttributeError(f"cannot delete attribute '{self._name}' of 'Varnu' object")


def _list_or_none(value):
    if value is not None and not isinstance(value, list):
        raise type_error("list or None", value)


def _mapping_or_none(value):
    if value is not None and not isinstance(value, dict):
        raise type_error("dict or None", value)


VarnuT = TypeVar("VarnuT", bound="Varnu")

# The facade's fields in order, each with the check an assignment must pass.
_FIELDS = (
    ("document", _check_structure),
    ("_ids", _list_or_none),
    ("_positions", _mapping_or_none),
    ("_source_index", _mapping_or_none),
    ("_normalized_sources", _mapping_or_none),
    ("_token_index", _mapping_or_none),
    ("_match_source_snapshot", _list_or_none),
)


class Varnu:
    """One whole document with queries, navigation, matching and native JSON output."""

    # The storage of the seven checked fields, which `_bind_fields` adds once the class exists.
    __slots__ = tuple(name + "_slot" for name, _ in _FIELDS)

    def __new__(cls, *args, **kwargs):
        if cls is not Varnu:
            raise TypeError(f"type '{cls.__qualname__}' is not an acceptable base type for Varnu objects")
        return super().__new__(cls)

    def __init__(self, document):
        self.document = document
        self._ids = None
        self._positions = None
        self._source_index = None
        self._normalized_sources = None
        self._token_index = None
        self._match_source_snapshot = None

    # -- construction -------------------------------------------------------------------------

    @classmethod
    def parse(
        cls,
        filepath,
        *,
        include_tags=False,
        tag_syntax=_NATIVE_TAG_SYNTAX,
        unsupported_tags=_ERROR_POLICY,
        runtime_placeholders=True,
        inline_placeholders=True,
        placeholder_syntaxes=None,
    ):
        """Read a file of any supported format (detected from it) into a new facade."""
        options = _read_options(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
            placeholder_syntaxes,
        )
        document = _read_document(str(filepath), options)
        return cls(document)

    @classmethod
    def parse_bytes(
        cls,
        data,
        *,
        include_tags=False,
        tag_syntax=_NATIVE_TAG_SYNTAX,
        unsupported_tags=_ERROR_POLICY,
        runtime_placeholders=True,
        inline_placeholders=True,
        placeholder_syntaxes=None,
    ):
        """Read a file's bytes (format detected from the content) into a new facade.

        The bytes are saved to a temporary file that is removed before this returns, so the
        document names no source file: writers that need one must be given it.
        """
        if not isinstance(data, bytes):
            raise type_error("bytes", data)
        options = _read_options(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
            placeholder_syntaxes,
        )
        suffix = _PAYLOAD_SUFFIX.get(detect_format_from_bytes(data), ".json")
        directory = tempfile.mkdtemp(prefix="varnu-parse-bytes-")
        payload = Path(directory) / ("payload" + suffix)
        try:
            payload.write_bytes(data)
            facade = cls(_read_document(str(payload), options))
        except Exception as error:
            _unname_payload(error, str(payload))
            raise
        finally:
            shutil.rmtree(directory, ignore_errors=True)
        _forget_payload(facade.document, str(payload))
        return facade

    @classmethod
    def from_document(cls, document):
        """A facade over ``document`` itself (not a copy)."""
        _check_structure(document)
        return cls(document)

    # -- JSON lines ---------------------------------------------------------------------------

    @classmethod
    def to_json(
        cls,
        filepath,
        output,
        context=None,
        *,
        include_tags=False,
        tag_syntax=_NATIVE_TAG_SYNTAX,
        unsupported_tags=_ERROR_POLICY,
        runtime_placeholders=True,
        inline_placeholders=True,
        placeholder_syntaxes=None,
    ):
        """Convert an input file to JSON lines (exactly as `to_jsonl`); returns the output path."""
        return run_to_completion(_convert_to_jsonl(filepath, output, context, _read_options(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
            placeholder_syntaxes,
        )))

    @classmethod
    def to_jsonl(
        cls,
        filepath,
        output,
        context=None,
        *,
        include_tags=False,
        tag_syntax=_NATIVE_TAG_SYNTAX,
        unsupported_tags=_ERROR_POLICY,
        runtime_placeholders=True,
        inline_placeholders=True,
        placeholder_syntaxes=None,
    ):
        """Convert an input file to JSON lines on a private event loop; returns the output path."""
        return run_to_completion(_convert_to_jsonl(filepath, output, context, _read_options(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
            placeholder_syntaxes,
        )))

    @classmethod
    @_mark_coroutine_function
    def to_json_async(
        cls,
        filepath,
        output,
        context=None,
        *,
        include_tags=False,
        tag_syntax=_NATIVE_TAG_SYNTAX,
        unsupported_tags=_ERROR_POLICY,
        runtime_placeholders=True,
        inline_placeholders=True,
        placeholder_syntaxes=None,
    ):
        """Coroutine: as `to_jsonl_async`."""
        return _convert_to_jsonl(filepath, output, context, _read_options(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
            placeholder_syntaxes,
        ))

    @classmethod
    @_mark_coroutine_function
    def to_jsonl_async(
        cls,
        filepath,
        output,
        context=None,
        *,
        include_tags=False,
        tag_syntax=_NATIVE_TAG_SYNTAX,
        unsupported_tags=_ERROR_POLICY,
        runtime_placeholders=True,
        inline_placeholders=True,
        placeholder_syntaxes=None,
    ):
        """Coroutine: convert an input file to JSON lines; the result is the output path.

        The options are checked by the call itself, before any coroutine exists.
        """
        options = _read_options(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
            placeholder_syntaxes,
        )
        return _convert_to_jsonl(filepath, output, context, options)

    # -- output -------------------------------------------------------------------------------

    @property
    def regen(self):
        """The document's regeneration proxy (a new one at each access)."""
        return self.document.regen

    def output(self, filepath, *, resolve_placeholders=True):
        """Write the document to one file whose format the file name's suffix chooses; any
        suffix without a writer (and ``.json`` for a document not read from JSON i18n) gives a
        native JSON document."""
        check_bool(resolve_placeholders)
        path = Path(filepath)
        path.parent.mkdir(parents=True, exist_ok=True)
        suffix = path.suffix.lower()
        extensions = self.document.extensions
        # A ".json" name is a JSON i18n file only for a document read from one.
        if suffix in _OUTPUTS and (suffix != ".json" or _extension_text(extensions, "input_format") == "json_i18n"):
            name, key = _OUTPUTS[suffix]
            if key is None:
                _public_writer(name)(self.document, path, resolve_placeholders=resolve_placeholders)
                return None
            source = _extension_text(extensions, "source_file") or _extension_text(extensions, key)
            if name == "idml" and not source:
                raise ValueError(_NO_IDML_SOURCE)
            _public_writer(name)(self.document, path, source, resolve_placeholders=resolve_placeholders)
            return None
        self._write_document_json(path, resolve_placeholders=resolve_placeholders)
        return None

    def _write_document_json(self, path, *, resolve_placeholders):
        """Write the document as a native JSON document, one unit at a time, atomically."""
        check_bool(resolve_placeholders)
        document = self.document
        header = [
            (field.name, getattr(document, field.name))
            for field in dataclasses.fields(document)
            if field.name != "data"
        ]
        with atomic_output_path(Path(path), "w", encoding="utf-8", newline="\n") as out:
            out.write(_native.document_json_header(header))
            first = True
            for unit_id, unit in document.data.items():
                _check_unit(unit_id, unit)
                projected = prepare_export_data(unit, resolve_placeholders=resolve_placeholders)
                out.write(_native.document_json_unit(unit_id, projected, first))
                first = False
            out.write("\n  }\n}\n")

    # -- queries and navigation ---------------------------------------------------------------

    def unit(self, unit_id):
        """The unit stored under ``unit_id`` (the record itself); a key error when absent."""
        check_str(unit_id)
        return self._unit_at(unit_id)

    def target(self, unit_id, locale):
        """The unit's target for ``locale`` from its per-locale targets, or None."""
        check_str(unit_id)
        check_str(locale)
        return self._unit_at(unit_id).targets.get(locale)

    def targets(self, unit_id):
        """A new mapping of the unit's per-locale targets (the target records shared)."""
        check_str(unit_id)
        return dict(self._unit_at(unit_id).targets)

    def _unit_at(self, unit_id):
        return _check_unit(unit_id, self.document.data[unit_id])

    def all(self):
        """Every (unit id, unit) pair, lazily, in document order."""
        yield from self.document.data.items()

    def ids(self):
        """A new list of the unit ids in document order."""
        return list(self._ordered_ids())

    def previous(self, unit_id):
        """The (unit id, unit) pair before ``unit_id``, or None."""
        return self._step(unit_id, -1)

    def next(self, unit_id):
        """The (unit id, unit) pair after ``unit_id``, or None."""
        return self._step(unit_id, 1)

    def _step(self, unit_id, offset):
        check_str(unit_id)
        positions = self._unit_positions()
        ids = self._ordered_ids()
        position = positions.get(unit_id)
        if position is None:
            return None
        position += offset
        if position < 0 or position >= len(ids):
            return None
        neighbour = ids[position]
        return neighbour, self._unit_at(neighbour)

    def plurals(self):
        """The (unit id, unit) pairs of units whose ``plural`` is set, lazily, in order."""
        for unit_id, unit in self.document.data.items():
            if _check_unit(unit_id, unit).plural is not None:
                yield unit_id, unit

    def filter(self, predicate):
        """The ids, in order, of the units for which ``predicate(unit_id, unit)`` is True."""
        found = []
        for unit_id, unit in self.document.data.items():
            _check_unit(unit_id, unit)
            verdict = predicate(unit_id, unit)
            if verdict is not True and verdict is not False:
                raise type_error("bool", verdict)
            if verdict:
                found.append(unit_id)
        return found

    def where(self, key_path, value):
        """The ids, in order, of the units whose values at the dotted ``key_path`` include the
        text form of ``value``."""
        check_str(key_path)
        wanted = _text_form(value)
        found = []
        for unit_id, unit in self.document.data.items():
            _check_unit(unit_id, unit)
            if wanted in _values_at_path(unit, key_path.split(".")):
                found.append(unit_id)
        return found

    def _ordered_ids(self):
        if self._ids is not None and self._ordered_ids_are_current():
            return self._ids
        self._invalidate_match_indexes()
        ids = list(self.document.data)
        if not {type(unit_id) for unit_id in ids} <= {str}:
            for unit_id in ids:
                check_str(unit_id)
        self._ids = ids
        self._positions = None
        return ids

    def _unit_positions(self):
        ids = self._ordered_ids()
        if self._positions is None:
            self._positions = {unit_id: position for position, unit_id in enumerate(ids)}
        return self._positions

    def _ordered_ids_are_current(self):
        if self._ids is None:
            return False
        return _units_match(self.document.data, self._ids, None)

    # -- fuzzy search -------------------------------------------------------------------------

    def fuzzy_find(self, source, limit=10, threshold=0.0):
        """Up to ``limit`` matches of ``source`` among the document's units, applicable ones
        first, then by score."""
        check_str(source)
        check_count(limit)
        threshold = _check_float(threshold, "float")
        if limit < 1:
            raise ValueError("limit must be at least 1")
        # NaN is inside no range (it would admit no fuzzy candidate, silently).
        if not 0.0 <= threshold <= 1.0:
            raise ValueError("threshold must be between 0.0 and 1.0")
        source_index, normalized_sources, _ = self._match_indexes()
        query = _canonical_match_text(source)
        text = query.text

        results = []
        applicable = 0
        cap = max(4 * limit, limit + 16)
        for unit_id in source_index.get(text, ()):
            result = self._match_against_unit(source, unit_id, query_match=query)
            if result.can_apply:
                results.append(result)
                applicable += 1
                if applicable == limit:
                    return [r for r in results if r.can_apply]
            elif len(results) < cap:
                results.append(result)

        candidates = self._candidate_ids(text, set(), max(200 * limit, 1000), text)
        if candidates:
            ratios = _native.similarity_ratios(text, [normalized_sources[c] for c in candidates])
            for unit_id, ratio in zip(candidates, ratios):
                if ratio >= threshold:
                    results.append(self._match_against_unit(source, unit_id, query_match=query, score=ratio))
        results.sort(key=lambda r: (r.can_apply, r.score), reverse=True)
        return results[:limit]

    def _candidate_ids(self, normalized_source, exclude, max_candidates, exclude_source=None):
        """Up to ``max_candidates`` unit ids ranked by the tokens they share with
        ``normalized_source``; document order when none shares one."""
        check_str(normalized_source)
        if not isinstance(exclude, set):
            raise type_error("set", exclude)
        check_int(max_candidates)
        check_str_or_none(exclude_source)
        source_index, normalized_sources, token_index = self._match_indexes()
        counts = Counter()
        for token in _tokens(normalized_source):
            ids = token_index.get(token)
            if ids:
                counts.update(ids)
        for unit_id in exclude:
            counts.pop(unit_id, None)
        if exclude_source is not None:
            for unit_id in source_index.get(exclude_source, ()):
                counts.pop(unit_id, None)
        if not counts:
            chosen = []
            for unit_id in self._ids:
                if unit_id in exclude or (exclude_source is not None and normalized_sources[unit_id] == exclude_source):
                    continue
                chosen.append(unit_id)
                if len(chosen) >= max_candidates:
                    break
            return chosen
        # nlargest is documented to equal a stable sort by count, highest first, then a cut.
        ranked = heapq.nlargest(max_candidates, counts.items(), key=lambda item: item[1])
        return [unit_id for unit_id, _ in ranked]

    def _match_indexes(self):
        if (
            self._source_index is not None
            and self._normalized_sources is not None
            and self._token_index is not None
            and self._match_source_snapshot is not None
            and self._ids is not None
            and self._match_indexes_are_current()
        ):
            return self._source_index, self._normalized_sources, self._token_index
        ids = []
        snapshot = []
        normalized = {}
        source_index = {}
        token_index = {}
        for unit_id, unit in self.document.data.items():
            _check_unit(unit_id, unit)
            text = _canonical_match_text(unit.source).text
            ids.append(unit_id)
            snapshot.append(unit.source)
            normalized[unit_id] = text
            source_index.setdefault(text, []).append(unit_id)
            for token in _tokens(text):
                token_index.setdefault(token, set()).add(unit_id)
        self._ids = ids
        self._positions = None
        self._source_index = source_index
        self._normalized_sources = normalized
        self._token_index = token_index
        self._match_source_snapshot = snapshot
        return source_index, normalized, token_index

    def _match_indexes_are_current(self):
        ids = self._ids
        snapshot = self._match_source_snapshot
        if ids is None or snapshot is None:
            return False
        return _units_match(self.document.data, ids, snapshot)

    def _invalidate_match_indexes(self):
        self._source_index = None
        self._normalized_sources = None
        self._token_index = None
        self._match_source_snapshot = None

    # -- matching one unit --------------------------------------------------------------------

    def match(
        self,
        source,
        target_unit_id,
        previous_source=None,
        next_source=None,
        tag_signature=None,
        require_context=False,
        require_tags=False,
    ):
        """Match ``source`` against the unit ``target_unit_id``."""
        return self._match_against_unit(
            source, target_unit_id, previous_source, next_source, tag_signature, require_context, require_tags
        )

    def _match_against_unit(
        self,
        source,
        unit_id,
        previous_source=None,
        next_source=None,
        tag_signature=None,
        require_context=False,
        require_tags=False,
        query_match=None,
        score=None,
    ):
        check_str(source)
        check_str(unit_id)
        check_str_or_none(previous_source)
        check_str_or_none(next_source)
        if tag_signature is not None and not isinstance(tag_signature, tuple):
            raise type_error("tuple or None", tag_signature)
        check_bool(require_context)
        check_bool(require_tags)
        if query_match is not None and type(query_match) is not CanonicalPlaceholderText:
            raise type_error(_QUERY_MATCH, query_match)
        if score is not None:
            score = _check_float(score, "float or None")

        unit = self._unit_at(unit_id)
        if query_match is None:
            query_match = _canonical_match_text(source)
        if self._normalized_sources is None:
            unit_text = _canonical_match_text(unit.source).text
        else:
            unit_text = self._normalized_sources[unit_id]
        source_equal = query_match.text == unit_text
        if score is None:
            score = _native.similarity_ratio(query_match.text, unit_text)

        tags_equal = True
        if require_tags:
            tags_equal = tag_signature is not None and tag_signature == _tags_signature(unit)
        previous_equal = next_equal = True
        if require_context:
            previous_equal = _context_equal(previous_source, unit.previous_context)
            next_equal = _context_equal(next_source, unit.next_context)
        if (require_context or require_tags) and source_equal and tags_equal and previous_equal and next_equal:
            kind = "ice"
            score = 1.0
        else:
            kind = "exact" if source_equal else "fuzzy"
        translation, reformed = _reformed_translation(unit.source, unit.target, source)
        return MatchResult(
            unit_id=unit_id,
            score=score,
            kind=kind,
            source_equal=source_equal,
            tags_equal=tags_equal,
            previous_equal=previous_equal,
            next_equal=next_equal,
            translation=translation,
            placeholders_reformed=reformed,
            can_apply=tags_equal and translation is not None,
        )


def _bind_fields(cls):
    for name, check in _FIELDS:
        field = _Field(cls.__dict__[name + "_slot"], check)
        field.__set_name__(cls, name)
        setattr(cls, name, field)


_bind_fields(Varnu)


def _public_writer(name):
    # Loaded at the first output, not with the facade.
    from importlib import import_module

    return getattr(import_module("varnu.parse.write"), name)


def _extension_text(extensions, key):
    value = extensions.get(key)
    if value is not None and not isinstance(value, str):
        raise type_error("str or None", value)
    return value


async def _convert_to_jsonl(filepath, output, context, options):
    # The one JSON-lines writer, whose road the streaming module's write_jsonl runs too.
    return await write_jsonl_file(filepath, output, context, options)


# -- module functions of matching ---------------------------------------------------------------


def _check_float(value, expected):
    if isinstance(value, float):
        return value
    if isinstance(value, int):
        return float(value)
    raise type_error(expected, value)


def _tags_signature(unit):
    """The (code type, pair id) pairs of the unit's source-side codes, in code order."""
    check_exact(unit, Data, _DATA)
    if unit.tags is None:
        return ()
    from varnu.data.tag_types import TieData

    codes = list(unit.tags.source_tag_map.values())
    for code in codes:
        check_exact(code, TieData)
    codes.sort(key=lambda code: code.order)
    return tuple((_enum_text(code.type), code.pair_id) for code in codes)


def _context_text(context):
    """The source text of a neighbouring unit's context, or None."""
    if context is None:
        return None
    return check_str_or_none(getattr(context, "source", None))


def _context_equal(given, context):
    """Whether the neighbouring source the caller gave matches the unit's context (a missing
    context text counts as empty), compared normalised; never when none was given."""
    return given is not None and _normalize_text(given) == _normalize_text(_context_text(context) or "")


def _tokens(value):
    """The distinct runs of non-whitespace characters of ``value``."""
    check_str(value)
    return set(value.split())


# -- module functions of the queries ------------------------------------------------------------


def _enum_text(value):
    value = value.value if isinstance(value, enum.Enum) else value
    return str.__str__(value) if isinstance(value, str) else str(value)


def _text_form(value):
    """The text a `where` query compares: enumeration members by value, numbers as their
    shortest decimal form, None as "None", anything else as its printable representation."""
    if isinstance(value, enum.Enum):
        value = value.value
    if isinstance(value, str):
        return str.__str__(value)
    if value is None or value is True or value is False:
        return repr(value)
    if isinstance(value, int):
        return int.__repr__(value)
    if isinstance(value, float):
        return float.__repr__(value)
    return repr(value)


def _values_at_path(root, path):
    """The text forms of the values found in ``root`` along the keys of ``path``; lists are
    walked element by element without using up a key."""
    found = []
    # Depth-first with an explicit stack, so that nested lists cannot exhaust the call stack.
    stack = [(root, 0)]
    while stack:
        node, depth = stack.pop()
        if depth == len(path):
            if node is not None:
                found.append(_text_form(node))
        elif isinstance(node, list):
            stack.extend((element, depth) for element in reversed(node))
        elif isinstance(node, dict):
            if path[depth] in node:
                stack.append((node[path[depth]], depth + 1))
        elif dataclasses.is_dataclass(node) and not isinstance(node, type):
            if path[depth] in _field_names(type(node)):
                stack.append((getattr(node, path[depth]), depth + 1))
    return found


def _field_names(cls):
    return cls.__dataclass_fields__.keys()
