"""Locale codes as the system compares them.

Every place that matches, looks up or reduces a locale code goes through these two functions,
so that "pt_BR", "PT-br" and "pt-BR" mean one locale everywhere. The callers check that the
code is text.
"""


def normalize_locale(locale):
    """The comparable form of a locale code: underscores as hyphens, lower case (pt_BR: pt-br)."""
    return locale.replace("_", "-").lower()


def base_language(locale):
    """The language subtag of a locale code, lower case: pt_BR gives pt, zh-Hant-TW gives zh."""
    return normalize_locale(locale).partition("-")[0]
