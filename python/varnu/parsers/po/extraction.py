"""gettext PO and POT files as units of the document model.

The native PO reader lexes the file and maps its entries to units (ids, texts, statuses,
comments, extensions) without holding the interpreter; its unit-id registry keeps 4096 ids or
2 MiB of them in memory and moves them to a temporary SQLite database past that, which is
removed when the pass ends. This module owns what the header means:
the locales and languages, the generator, the header's extension keys, the Plural-Forms rule
and the CLDR category of each plural form. The first entry is the header when its msgid is
empty; obsolete entries give no unit; a plural entry gives one unit per form.
"""

from __future__ import annotations

import json
from typing import Iterator

from varnu._typecheck import (
    check_dict,
    check_exact,
    check_instance_or_none,
    check_str,
    check_str_or_none,
    checked_attribute,
    qualified_name,
    type_error,
)
from varnu._locales import base_language
from varnu.data.structure import Data
from varnu.parsers._po_mode import PoImportMode
from varnu.parsers.base import BaseExtractor
from varnu.parsers.projection import fresh_unit_placeholders, project_checked_batches
from varnu.types.content import TagSyntax

__all__ = ["PoExtractor", "PoImportMode", "normalize_po_import_mode"]

ExtractItem = tuple[str, Data]

# Values whose plural form and CLDR category are compared to name a form's category.
_PROBE_VALUES = tuple(range(1001)) + (10000, 100000, 1000000)

# The category of each form index worked out so far, by rule and locale, shared by every read:
# working one out evaluates the rule and the CLDR rule at every probe value, and the catalogues
# of one project share their Plural-Forms field (whose parsed rule is itself cached, so one
# header gives one rule object). Keyed by the rule's identity, the rule kept beside its entries.
_CATEGORY_MEMO = {}
_CATEGORY_MEMO_SIZE = 64

# What gettext's extraction tools write into a fresh template's Plural-Forms field.
_TEMPLATE_PLURAL_FORMS = "nplurals=INTEGER;plural=EXPRESSION;"


_ALIASES = {
    "msgid_as_source": PoImportMode.GETTEXT,
    "msgid_as_id": PoImportMode.TARGET_AS_SOURCE,
}


def normalize_po_import_mode(mode):
    """The mode a member or its text names, with the two older names resolved."""
    if isinstance(mode, PoImportMode):
        value = mode.value
    elif isinstance(mode, str):
        value = mode
    else:
        raise type_error("%s or str" % qualified_name(PoImportMode), mode)
    alias = _ALIASES.get(value)
    return alias if alias is not None else PoImportMode(value)


def _is_template_plural_forms(text):
    return "".join(text.split()) == _TEMPLATE_PLURAL_FORMS


def _check_mode(value):
    return check_exact(value, PoImportMode)


def _check_rule(value):
    # The plural rules are loaded by the first PO read that needs them, not by importing the
    # reading entry points.
    from varnu.messages.gettext_plural import GettextPluralRule

    return check_instance_or_none(value, GettextPluralRule, qualified_name(GettextPluralRule))


def _field(name, check, slot=None):
    return checked_attribute(slot or "_" + name, check)


class PoExtractor(BaseExtractor):
    """Yields the units of a PO or POT file as (unit id, Data) pairs, in file order.

    The header fields take their values while the first entry is read, so a caller reads them
    after requesting the first item.
    """

    __slots__ = (
        "_filepath",
        "_source_locale",
        "_target_locale",
        "_mode",
        "_source_language",
        "_target_language",
        "_export_origin",
        "_extensions",
        "_rule",
        "_categories",
        "_plural_rule_error",
        "_probe_forms",
    )

    filepath = _field("filepath", check_str)
    source_locale = _field("source_locale", check_str)
    target_locale = _field("target_locale", check_str_or_none)
    mode = _field("mode", _check_mode)
    source_language = _field("source_language", check_str_or_none)
    target_language = _field("target_language", check_str_or_none)
    export_origin = _field("export_origin", check_str)
    extensions = _field("extensions", check_dict)
    _plural_rule = _field("_plural_rule", _check_rule, "_rule")
    _plural_category_cache = _field("_plural_category_cache", check_dict, "_categories")

    def __init__(self, filepath, source_locale="", target_locale=None, mode=PoImportMode.AUTO):
        check_str(filepath)
        check_str(source_locale)
        check_str_or_none(target_locale)
        _check_mode(mode)
        self._filepath = filepath
        self._source_locale = source_locale
        self._target_locale = target_locale
        if mode is PoImportMode.AUTO:
            mode = PoImportMode.SOURCE if filepath.lower().endswith(".pot") else PoImportMode.GETTEXT
        self._mode = mode
        self._source_language = None
        self._target_language = None
        self._export_origin = ""
        self._extensions = {"input_format": "po"}
        self._rule = None
        self._categories = {}
        # A Plural-Forms field that does not parse, raised where a form's category needs it.
        self._plural_rule_error = None
        # The rule, then the form index of each probe value worked out so far under it: every
        # category lookup walks the same values, so each is evaluated once per rule.
        self._probe_forms = None

    def _native_tag_syntax(self):
        return TagSyntax.HTML

    def _projected(self, options):
        # The units come without inline tags or per-locale targets: where their placeholders can
        # be projected as they are built, the native reader does it, and only tag rendering is
        # left to the projection.
        fresh = fresh_unit_placeholders(
            options["runtime_placeholders"], options["inline_placeholders"], options["placeholder_syntaxes"]
        )
        if fresh is None:
            return BaseExtractor._projected(self, options)
        reading = dict(project_placeholders=True, placeholder_syntaxes=fresh[1]) if fresh[0] else {}
        return project_checked_batches(
            self._extract_batches(**reading), options["include_tags"], options["tag_syntax"],
            self._native_tag_syntax(), options["unsupported_tags"], False, False, options["placeholder_syntaxes"],
        )

    def _extract(self, **reading) -> Iterator[ExtractItem]:
        """The raw items, read by the native PO reader; it calls back into `_read_metadata` for
        the header and `_category_from_index` for plural forms. ``reading``: the reader's own
        placeholder projection, when it is to project the units it builds."""
        from varnu._interchange_native import PoReader

        from varnu.parsers.interchange import iter_native_po_records

        reader = PoReader(
            self._filepath, self._source_locale, self._target_locale, self._mode.value, host=self, **reading
        )
        yield from iter_native_po_records(reader)

    def _extract_batches(self, **reading):
        """`_extract` as the lists the native PO reader gives."""
        from varnu._interchange_native import PoReader

        from varnu.parsers.interchange import native_record_batches

        reader = PoReader(
            self._filepath, self._source_locale, self._target_locale, self._mode.value, host=self, **reading
        )
        yield from native_record_batches(reader)

    def _read_metadata(self, metadata, entry=None):
        """Take the document header from the header entry's fields (an empty map without one)."""
        if metadata:
            self.extensions["po_metadata_json"] = json.dumps(
                metadata, ensure_ascii=False, sort_keys=True, separators=(",", ":")
            )
        language = metadata.get("Language", "")
        if language and not self._target_locale and self._mode is PoImportMode.GETTEXT:
            self._target_locale = language
        if self._target_locale:
            self._target_language = base_language(self._target_locale)
        if self._source_locale:
            self._source_language = base_language(self._source_locale)
        self._export_origin = metadata.get("X-Generator", "")
        forms = metadata.get("Plural-Forms")
        if forms:
            self._set_plural_rule(forms)
        if entry is not None:
            for lines, name in (
                (entry.tcomment_lines, "po_header_translator_comments"),
                (entry.comment_lines, "po_header_extracted_comments"),
                (entry.flags, "po_header_flags"),
                (entry.previous, "po_header_previous"),
            ):
                if lines:
                    self.extensions[name] = "\n".join(lines)

    def _set_plural_rule(self, forms):
        # A fresh template's placeholder means no rule. Any other rule that does not parse fails
        # only where a form's category needs it, so a file read without categories still reads.
        if _is_template_plural_forms(forms):
            self._rule = None
            self._plural_rule_error = None
            return
        from varnu.messages.gettext_plural import GettextPluralError, parse_gettext_plural_forms

        try:
            self._rule = parse_gettext_plural_forms(forms)
            self._plural_rule_error = None
        except GettextPluralError as error:
            self._rule = None
            self._plural_rule_error = error

    def _category_from_index(self, index):
        """The CLDR category of gettext form `index`, when the rule maps it to exactly one."""
        cache = self._categories
        if index in cache:
            return cache[index]
        rule = self._rule
        if rule is None and self._plural_rule_error is None:
            return None
        locale = self._target_locale if self._mode is PoImportMode.GETTEXT else self._source_locale
        if not locale:
            return None
        if rule is None:
            from varnu.messages.gettext_plural import GettextPluralError

            raise GettextPluralError(*self._plural_rule_error.args)
        memo_key = (id(rule), locale)
        memo = _CATEGORY_MEMO.get(memo_key)
        if memo is not None and memo[0] is rule and index in memo[1]:
            result = cache[index] = memo[1][index]
            return result
        from varnu.messages.plural_rules import plural_category

        forms = self._probe_forms
        if forms is None or forms[0] is not rule:
            forms = self._probe_forms = [rule]
        categories = set()
        for position, value in enumerate(_PROBE_VALUES, 1):
            if position < len(forms):
                form = forms[position]
            else:
                form = rule.index(value)
                forms.append(form)
            if form == index:
                categories.add(plural_category(locale, value))
        result = next(iter(categories)) if len(categories) == 1 else None
        cache[index] = result
        if memo is None or memo[0] is not rule:
            if len(_CATEGORY_MEMO) >= _CATEGORY_MEMO_SIZE:
                _CATEGORY_MEMO.clear()
            memo = _CATEGORY_MEMO[memo_key] = (rule, {})
        memo[1][index] = result
        return result

