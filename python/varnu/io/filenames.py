"""Per-locale output file names that can be created safely and distinctly on every common platform."""

import unicodedata

from varnu._typecheck import check_str, check_str_or_none, type_error

__all__ = [
    "FILENAME_COLLISION",
    "FILENAME_TOO_LONG",
    "LocaleFilenameError",
    "MAX_LOCALE_OUTPUTS",
    "MAX_PORTABLE_FILENAME_BYTES",
    "MAX_PORTABLE_FILENAME_UTF16_UNITS",
    "RESERVED_LOCALE",
    "TOO_MANY_OUTPUTS",
    "UNSAFE_LOCALE",
    "locale_output_names",
]

MAX_PORTABLE_FILENAME_BYTES = 255
MAX_PORTABLE_FILENAME_UTF16_UNITS = 255
MAX_LOCALE_OUTPUTS = 256

UNSAFE_LOCALE = "unsafe"
RESERVED_LOCALE = "reserved"
FILENAME_TOO_LONG = "too_long"
FILENAME_COLLISION = "collision"
TOO_MANY_OUTPUTS = "too_many"

_WINDOWS_FORBIDDEN_CHARACTERS = frozenset('<>:"/\\|?*')
_WINDOWS_RESERVED_STEMS = frozenset(
    {"con", "prn", "aux", "nul", "conin$", "conout$", "clock$"}
    | {f"com{d}" for d in "123456789\u00b9\u00b2\u00b3"}
    | {f"lpt{d}" for d in "123456789\u00b9\u00b2\u00b3"}
)


class LocaleFilenameError(ValueError):
    """A locale whose output file name cannot be made; ``reason`` is one of the reason codes."""

    def __init__(self, reason, *, locale=None, filename=None):
        check_str(reason)
        check_str_or_none(locale)
        check_str_or_none(filename)
        super().__init__(reason)
        self.reason = reason
        self.locale = locale
        self.filename = filename


def _portable_locale(locale):
    if not locale:
        raise LocaleFilenameError(UNSAFE_LOCALE, locale=locale)
    form = unicodedata.normalize("NFC", locale)
    try:
        form.encode("utf-8")
    except UnicodeEncodeError:
        raise LocaleFilenameError(UNSAFE_LOCALE, locale=locale) from None
    if form in (".", "..") or form.startswith(".") or form.endswith((" ", ".")):
        raise LocaleFilenameError(UNSAFE_LOCALE, locale=locale)
    for character in form:
        if character in _WINDOWS_FORBIDDEN_CHARACTERS or unicodedata.category(character)[0] in "CZ":
            raise LocaleFilenameError(UNSAFE_LOCALE, locale=locale)
    stem = form.split(".", 1)[0].rstrip(" .").casefold()
    if stem in _WINDOWS_RESERVED_STEMS:
        raise LocaleFilenameError(RESERVED_LOCALE, locale=locale)
    return form


def _validate_filename_size(filename, locale):
    try:
        size = len(filename.encode("utf-8"))
        nfd_size = len(unicodedata.normalize("NFD", filename).encode("utf-8"))
        utf16_units = len(filename.encode("utf-16-le")) // 2
    except UnicodeEncodeError:
        raise LocaleFilenameError(UNSAFE_LOCALE, locale=locale, filename=filename) from None
    if max(size, nfd_size) > MAX_PORTABLE_FILENAME_BYTES or utf16_units > MAX_PORTABLE_FILENAME_UTF16_UNITS:
        raise LocaleFilenameError(FILENAME_TOO_LONG, locale=locale, filename=filename)


def _collision_key(filename):
    return unicodedata.normalize("NFC", filename.casefold())


def locale_output_names(locales, *, prefix="", suffix):
    """Pairs (locale, file name) in order of first appearance; refuses unportable names."""
    check_str(prefix)
    check_str(suffix)
    affix_length = len(prefix) + len(suffix)
    if affix_length > MAX_PORTABLE_FILENAME_UTF16_UNITS:
        raise LocaleFilenameError(FILENAME_TOO_LONG, filename=prefix + suffix)
    pairs = []
    seen = set()
    keys = set()
    count = 0
    for locale in locales:
        if not isinstance(locale, str):
            raise type_error("str", locale)
        count += 1
        if count > MAX_LOCALE_OUTPUTS:
            raise LocaleFilenameError(TOO_MANY_OUTPUTS)
        if len(locale) + affix_length > MAX_PORTABLE_FILENAME_UTF16_UNITS:
            raise LocaleFilenameError(FILENAME_TOO_LONG, locale=locale)
        if locale in seen:
            continue
        seen.add(locale)
        filename = prefix + _portable_locale(locale) + suffix
        _validate_filename_size(filename, locale)
        key = _collision_key(filename)
        if key in keys:
            raise LocaleFilenameError(FILENAME_COLLISION, locale=locale, filename=filename)
        keys.add(key)
        pairs.append((locale, filename))
    return tuple(pairs)
