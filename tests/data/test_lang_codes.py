import pytest

from varnu.compat import StrEnum
from varnu.data import lang_codes
from varnu.data.lang_codes import Language, Locale

ALIASES = {"dv": "div", "in_": "id", "iw": "he", "jw": "jv", "sl": "ls", "us": "en", "yi": "ji"}


def test_module_namespace():
    assert sorted(name for name in vars(lang_codes) if not name.startswith("__")) == [
        "Language", "Locale", "StrEnum"
    ]
    for cls in (Language, Locale):
        assert issubclass(cls, StrEnum)
        assert cls.__module__ == "varnu.data.lang_codes"
        assert cls.__annotations__ == {name: str for name in cls.__members__}


def test_language_members_and_aliases():
    members = list(Language)
    assert len(members) == 192 and len(Language.__members__) == 199
    assert members[0] is Language.aa and members[-1] is Language.zu
    assert [name for name, member in Language.__members__.items() if member.name != name] == list(
        ALIASES
    )
    for alias, name in ALIASES.items():
        assert Language[alias] is Language[name] and getattr(Language, alias).name == name
    names = [name.rstrip("_") for name in Language.__members__]
    assert names == sorted(names)


@pytest.mark.parametrize(
    "value, name",
    [("Indonesian", "id"), ("Slovenian", "ls"), ("Yiddish", "ji"), ("Divehi", "div"),
     ("Hebrew", "he"), ("Javanese", "jv"), ("English", "en"), ("Kyrgyz", "kz"),
     ("Kirghiz", "ky"), ("(Afan)/Oromoor/Oriya", "om"), ("Oriya", "or_"),
     ("Assamese", "as_"), ("Icelandic", "is_"), ("Norwegian (Bokmal)", "nb")],
)
def test_language_lookup_by_value(value, name):
    member = Language(value)
    assert member.name == name and member == value and str(member) == value


def test_language_text_behaviour():
    assert Language.in_ is Language["in_"] is Language("Indonesian")
    assert Language.in_.name == "id" and Language.sl is Language.ls
    assert Language.de == "German" and Language.de != "de"
    assert Language["de"] is Language.de
    for bad in ("de", "german", "GERMAN"):
        with pytest.raises(ValueError):
            Language(bad)
    with pytest.raises(KeyError):
        Language["xx"]
    with pytest.raises(AttributeError):
        Language.xx
    with pytest.raises(TypeError):
        Language.__members__["xx"] = Language.de
    codes = {name.rstrip("_").lower() for name in Language.__members__}
    assert len(codes) == 199
    assert {"in", "iw", "ji", "jw", "us", "dv", "sl", "yi"} <= codes


def test_locale_members():
    members = list(Locale)
    assert len(members) == 249 and len(Locale.__members__) == 249
    assert (members[0], members[1], members[-1]) == (Locale.af, Locale.ax, Locale.zw)
    assert members[0] == "Afghanistan" and Locale.ax == "Åland Islands" and Locale.zw == "Zimbabwe"
    position = members.index(Locale.us)
    assert members[position + 1] is Locale.um
    assert Locale.af == "Afghanistan" and Language.af == "Afrikaans"
    assert Locale.mo == "Macao" and Language.mo == "Moldavian" and Locale.mo != Language.mo
    assert (Locale.in_, Locale.is_, Locale.as_, Locale.do) == (
        "India", "Iceland", "American Samoa", "Dominican Republic"
    )
    assert str(Locale.tr) == "Türkiye" and Locale("Türkiye") is Locale.tr
    with pytest.raises(ValueError):
        Locale("Turkiye")
    assert len({member.value for member in Locale}) == 249


@pytest.mark.parametrize(
    "name, value",
    [("bo", "Bolivia, Plurinational State of"), ("cd", "Congo, Democratic Republic of the"),
     ("ci", "Côte d'Ivoire"), ("cw", "Curaçao"), ("fk", "Falkland Islands (Malvinas)"),
     ("kp", "Korea, Democratic People's Republic of"), ("nl", "Netherlands, Kingdom of the"),
     ("re", "Réunion"), ("bl", "Saint Barthélemy"),
     ("gb", "United Kingdom of Great Britain and Northern Ireland"),
     ("vi", "Virgin Islands (U.S.)"), ("hm", "Heard Island and McDonald Islands"),
     ("vc", "Saint Vincent and the Grenadines")],
)
def test_locale_values(name, value):
    assert Locale[name] == value
