"""The rules of per-locale targets that the in-memory split, the streaming split and the native
line-format reader share: which locales a split covers, which locale a unit's legacy target
belongs to, and whether a copy for one locale keeps that legacy target.

It imports neither `varnu.data.targets` nor `varnu.data._target_split`; both import it.
"""

from varnu import _locales
from varnu._typecheck import check_list, check_str, check_str_or_none, check_tuple
from varnu.data._header import header_of

__all__ = [
    "MAX_SPLIT_TARGET_LOCALES",
    "TargetSplitLimitError",
    "MAX_DIRECT_SPLIT_TARGET_LOCALES",
    "keeps_legacy_target",
    "legacy_target_locale",
    "extend_unique",
    "collect_unique",
    "unique_locales",
    "validate_requested_locales",
    "validate_locale_count",
    "base_language",
    "single_locale_header",
]

MAX_SPLIT_TARGET_LOCALES = 256
# Up to this many requested locales a streaming split writes every locale's file in one pass.
MAX_DIRECT_SPLIT_TARGET_LOCALES = 32


def keeps_legacy_target(legacy_text, legacy_locale, locale):
    """True when a copy of a unit for ``locale`` keeps the unit's legacy target text
    ``legacy_text``: there is one, and the document's legacy locale is ``locale``."""
    return legacy_text is not None and legacy_locale is not None and legacy_locale == locale


def legacy_target_locale(target_locale, target_locales):
    """The locale the units' legacy targets belong to, or none."""
    check_str_or_none(target_locale)
    check_tuple(target_locales)
    if target_locale is not None:
        return target_locale
    unique = unique_locales(target_locales)
    return unique[0] if len(unique) == 1 else None


def extend_unique(target, values):
    check_list(target)
    collect_unique(target, set(target), values)


def collect_unique(target, seen, values):
    """Append each non-empty value of ``values`` not yet in ``target`` (``seen`` mirrors it)."""
    for value in values:
        check_str(value)
        if value and value not in seen:
            seen.add(value)
            target.append(value)


def unique_locales(values):
    locales = []
    extend_unique(locales, values)
    return tuple(locales)


def validate_requested_locales(locales):
    check_tuple(locales)
    for locale in locales:
        check_str(locale)
        if not locale.strip():
            raise ValueError("target locales cannot contain an empty value")


class TargetSplitLimitError(ValueError):
    """More target locales than a split makes documents for."""


def validate_locale_count(locales):
    check_tuple(locales)
    if len(locales) > MAX_SPLIT_TARGET_LOCALES:
        raise TargetSplitLimitError("target split supports at most %d locales" % MAX_SPLIT_TARGET_LOCALES)


def base_language(locale):
    """pt_BR gives pt, zh-Hant-TW gives zh, EN gives en (the shared locale rule, after the
    check of the locale's type)."""
    check_str(locale)
    return _locales.base_language(locale)


def single_locale_header(document, target_locale, target_locales):
    """The header of ``document`` narrowed to ``target_locale`` (none: no single locale), with
    ``target_locales`` and a copy of the extensions, as the documents of a split carry it."""
    language = base_language(target_locale) if target_locale is not None else None
    header = header_of(document)
    header.update(
        target_locale=target_locale,
        target_locales=target_locales,
        target_language=language,
        target_languages=(language,) if language is not None else (),
        extensions=dict(document.extensions),
    )
    return header

