import unicodedata

import pytest

from varnu.io.filenames import (
    FILENAME_COLLISION,
    FILENAME_TOO_LONG,
    RESERVED_LOCALE,
    TOO_MANY_OUTPUTS,
    UNSAFE_LOCALE,
    LocaleFilenameError,
    locale_output_names,
)


def refusal(locales, **kwargs):
    kwargs.setdefault("suffix", ".po")
    with pytest.raises(LocaleFilenameError) as exc:
        locale_output_names(locales, **kwargs)
    return exc.value


def test_pairs_in_order_of_first_appearance():
    assert locale_output_names(["de", "fr", "de"], suffix=".po") == (("de", "de.po"), ("fr", "fr.po"))
    assert locale_output_names([], suffix=".po") == ()
    assert locale_output_names(iter(["pt-BR"]), prefix="msg_", suffix=".json") == (
        ("pt-BR", "msg_pt-BR.json"),
    )


def test_returned_locale_unchanged_file_name_nfc():
    decomposed = "e\u0301s"
    ((locale, filename),) = locale_output_names([decomposed], suffix=".po")
    assert locale == decomposed
    assert filename == unicodedata.normalize("NFC", decomposed) + ".po"


def test_error_fields_and_text():
    error = LocaleFilenameError("collision", locale="de", filename="de.po")
    assert isinstance(error, ValueError)
    assert (str(error), error.reason, error.locale, error.filename) == ("collision", "collision", "de", "de.po")
    for bad in [dict(reason=1), dict(reason="x", locale=1), dict(reason="x", filename=b"f")]:
        reason = bad.pop("reason")
        with pytest.raises(TypeError):
            LocaleFilenameError(reason, **bad)


def test_count_limit_counts_duplicates():
    locales = [f"l{i}" for i in range(256)]
    assert len(locale_output_names(locales, suffix=".po")) == 256
    error = refusal(locales + ["l0"])
    assert (error.reason, error.locale, error.filename) == (TOO_MANY_OUTPUTS, None, None)


def test_refusal_stops_drawing_locales():
    drawn = []

    def locales():
        for locale in ["de", "DE", "fr"]:
            drawn.append(locale)
            yield locale

    assert refusal(locales()).reason == FILENAME_COLLISION
    assert drawn == ["de", "DE"]


@pytest.mark.parametrize(
    "locales, locale, filename",
    [
        (["de-DE", "de-de"], "de-de", "de-de.po"),
        (["stra\u00dfe", "strasse"], "strasse", "strasse.po"),
        (["e\u0301", "\u00e9"], "\u00e9", "\u00e9.po"),
    ],
)
def test_collisions(locales, locale, filename):
    error = refusal(locales)
    assert (error.reason, error.locale, error.filename) == (FILENAME_COLLISION, locale, filename)


@pytest.mark.parametrize("locale", ["con", "CON", "Con.x", "nul", "lpt\u00b9", "conin$", "COM\u00b2.txt", "aux..x"])
def test_reserved(locale):
    error = refusal([locale])
    assert (error.reason, error.locale, error.filename) == (RESERVED_LOCALE, locale, None)


@pytest.mark.parametrize("locale", ["com0", "con-x", "en_US", "zh-Hant-TW", "sr-Latn"])
def test_accepted(locale):
    assert locale_output_names([locale], suffix=".po") == ((locale, locale + ".po"),)


@pytest.mark.parametrize(
    "locale",
    ["", ".", "..", ".x", "x.", "x ", "a b", "a\tb", "a:b", "a/b", "a\\b", "a\u200bb",
     "a\u2028b", "x\ud800"],
)
def test_unsafe(locale):
    error = refusal([locale])
    assert (error.reason, error.locale, error.filename) == (UNSAFE_LOCALE, locale, None)


def test_unencodable_file_name_from_affix():
    error = refusal(["de"], prefix="\udc80")
    assert (error.reason, error.locale, error.filename) == (UNSAFE_LOCALE, "de", "\udc80de.po")


def test_affix_too_long_checked_before_drawing():
    error = refusal([], prefix="p" * 253, suffix=".po")
    assert (error.reason, error.locale, error.filename) == (FILENAME_TOO_LONG, None, "p" * 253 + ".po")


def test_quick_length_check():
    assert locale_output_names(["a" * 252], suffix=".po")[0][1] == "a" * 252 + ".po"
    error = refusal(["a" * 253])
    assert (error.reason, error.locale, error.filename) == (FILENAME_TOO_LONG, "a" * 253, None)
    # Too long wins over reserved; the count comes before the length.
    assert refusal(["con" + "." * 300]).reason == FILENAME_TOO_LONG


def test_byte_limit_on_nfd_form():
    locale = "\u00e9" * 200  # 403 bytes with the suffix, 603 in NFD
    error = refusal([locale])
    assert (error.reason, error.locale, error.filename) == (FILENAME_TOO_LONG, locale, locale + ".po")
    # 120 accented letters: 243 bytes as built, 363 in NFD.
    assert refusal(["\u00e9" * 120]).reason == FILENAME_TOO_LONG


def test_utf16_limit():
    locale = "\U0001F600" * 128  # 128 characters, 256 UTF-16 units
    assert refusal([locale], suffix="").reason == FILENAME_TOO_LONG


@pytest.mark.parametrize(
    "call",
    [
        lambda: locale_output_names(["de", 1], suffix=".po"),
        lambda: locale_output_names(["de"], prefix=None, suffix=".po"),
        lambda: locale_output_names(["de"], suffix=b".po"),
    ],
)
def test_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_suffix_is_required():
    with pytest.raises(TypeError):
        locale_output_names(["de"])
