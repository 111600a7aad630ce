"""Locale codes as the system compares them.

Every place that matches, looks up or reduces a locale code goes through these functions, so
that "pt_BR", "PT-br" and "pt-BR" mean one locale everywhere. The callers check that the code
is text. The native readers hold the same rules in cpp/core/text/locales.hpp; one table of cases
checks the two against each other.
"""


def normalize_locale(locale):
    """The comparable form of a locale code: underscores as hyphens, lower case (pt_BR: pt-br)."""
    return locale.replace("_", "-").lower()


def base_language(locale):
    """The language subtag of a locale code, lower case: pt_BR gives pt, zh-Hant-TW gives zh."""
    return normalize_locale(locale).partition("-")[0]


def _canonical_subtag(subtag):
    if len(subtag) == 2 and subtag.isalpha():
        return subtag.upper()
    if len(subtag) == 4 and subtag.isalpha():
        return subtag[0].upper() + subtag[1:].lower()
    return subtag


def canonical_locale(locale):
    """The reported form of a locale code: underscores as hyphens, the language lower case,
    two-letter subtags upper case, four-letter subtags title case (zh_hant_tw: zh-Hant-TW)."""
    language, *subtags = locale.replace("_", "-").split("-")
    return "-".join([language.lower()] + [_canonical_subtag(subtag) for subtag in subtags])


def several_locales_message(label, wanted, first, second):
    """The refusal of a language asked for that two locales of a file share (the native readers
    word it alike)."""
    return "Language '%s' names more than one locale of %s: '%s' and '%s'; ask for one of them" % (
        wanted, label, first, second)


def resolve_locale(wanted, locales, label):
    """The one of ``locales`` that the language asked for names: the locale written alike, else
    the only one of its base language; None where there is none. Two of its base language, none
    written alike, are a value error naming them."""
    if wanted in locales:
        return wanted
    base = base_language(wanted)
    matches = [locale for locale in locales if base_language(locale) == base]
    if len(matches) > 1:
        raise ValueError(several_locales_message(label, wanted, matches[0], matches[1]))
    return matches[0] if matches else None
