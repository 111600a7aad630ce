import re
from collections import Counter

import pytest

from varnu._data import cldr_plural_rules as tables

CARDINAL_KEYS = """af ak am an ar ars as asa ast az bal be bem bez bg bho blo bm bn bo br brx bs ca
ce ceb cgg chr ckb cs csw cv cy da de doi dsb dv dz ee el en eo es et eu fa ff fi fil fo fr fur fy
ga gd gl gsw gu guw gv ha haw he hi hnj hr hsb hu hy ia id ie ig ii in io is it iu iw ja jbo jgo
ji jmc jv jw ka kab kaj kcg kde kea kk kkj kl km kn ko kok kok-latn ks ksb ksh ku kw ky lag lb lg
lij lkt lld ln lo lt lv mas mg mgo mk ml mn mo mr ms mt my nah naq nb nd ne nl nn nnh no nqo nr
nso ny nyn om or os osa pa pap pcm pl prg ps pt pt-pt rm ro rof root ru rwk sah saq sat sc scn sd
sdh se seh ses sg sgs sh shi si sk sl sma smi smj smn sms sn so sq sr ss ssy st su sv sw syr ta te
teo th ti tig tk tl tn to tpi tr ts tzm ug uk ur uz ve vec vi vo vun wa wae wo xh xog yi yo yue zh
zu""".split()

CARDINAL_EMPTY = """bm bo dz hnj id ig ii in ja jbo jv jw kde kea km ko lkt lo ms my nqo osa root
sah ses sg su th to tpi vi wo yo yue zh""".split()

ORDINAL_KEYS = """af am an ar as ast az bal be bg blo bn bs ca ce cs cv cy da de dsb el en es et eu
fa fi fil fr fy ga gd gl gsw gu he hi hr hsb hu hy ia id ie in is it iw ja ka kk km kn ko kok
kok-latn kw ky lij lld lo lt lv mk ml mn mo mr ms my nb ne nl no or pa pl prg ps pt ro root ru sc
scn sd sh si sk sl sq sr sv sw ta te th tk tl tpi tr uk ur uz vec vi yue zh zu""".split()

ORDINAL_EMPTY = """af am an ar ast bg bs ce cs cv da de dsb el es et eu fa fi fy gl gsw he hr hsb
ia id ie in is iw ja km kn ko ky lt lv ml mn my nb nl no pa pl prg ps pt root ru sd sh si sk sl sr
sw ta te th tpi tr ur uz yue zh zu""".split()

CATEGORY_ORDER = ("zero", "one", "two", "few", "many")
FRENCH_MANY = "e = 0 and i != 0 and i % 1000000 = 0 and v = 0 or e != 0..5"


def test_module_names_in_order():
    names = [name for name in vars(tables) if not name.startswith("__")]
    assert names == [
        "CLDR_VERSION",
        "CARDINAL_SOURCE_SHA256",
        "ORDINAL_SOURCE_SHA256",
        "CARDINAL_RULES",
        "ORDINAL_RULES",
    ]
    assert tables.CLDR_VERSION == "48.2"
    for digest in (tables.CARDINAL_SOURCE_SHA256, tables.ORDINAL_SOURCE_SHA256):
        assert re.fullmatch(r"[0-9a-f]{64}", digest)


@pytest.mark.parametrize(
    "table, keys, empty, distinct, pairs, per_category",
    [
        ("CARDINAL_RULES", CARDINAL_KEYS, CARDINAL_EMPTY, 40, 278, (10, 192, 24, 27, 25)),
        ("ORDINAL_RULES", ORDINAL_KEYS, ORDINAL_EMPTY, 25, 82, (2, 32, 13, 17, 18)),
    ],
)
def test_table_keys_and_counts(table, keys, empty, distinct, pairs, per_category):
    rules = getattr(tables, table)
    assert type(rules) is dict
    assert list(rules) == keys
    assert [key for key, value in rules.items() if value == ()] == empty
    assert len(set(rules.values())) == distinct
    assert sum(len(value) for value in rules.values()) == pairs
    counts = Counter(category for value in rules.values() for category, _ in value)
    assert tuple(counts[name] for name in CATEGORY_ORDER) == per_category
    assert len(counts) == 5


@pytest.mark.parametrize("table", ["CARDINAL_RULES", "ORDINAL_RULES"])
def test_rule_lists_are_ordered_trimmed_text(table):
    for key, value in getattr(tables, table).items():
        assert type(value) is tuple
        assert key == key.lower() and "_" not in key
        categories = [category for category, _ in value]
        assert categories == sorted(categories, key=CATEGORY_ORDER.index)
        assert len(set(categories)) == len(categories)
        for pair in value:
            assert type(pair) is tuple and len(pair) == 2
            text = pair[1]
            assert text == text.strip() and "@" not in text and "  " not in text
            assert not re.search(r" ,|, | \.\.|\.\. ", text)


def test_operands_and_constants_used():
    cardinal = [text for value in tables.CARDINAL_RULES.values() for _, text in value]
    ordinal = [text for value in tables.ORDINAL_RULES.values() for _, text in value]
    letters = lambda texts: {x for text in texts for x in re.findall(r"\b[a-z]\b", text)}
    assert letters(cardinal) == set("nivfte")
    assert letters(ordinal) == set("ni")
    uses = lambda letter: sorted(
        key
        for key, value in tables.CARDINAL_RULES.items()
        if any(re.search(r"\b%s\b" % letter, text) for _, text in value)
    )
    assert uses("e") == ["ca", "es", "fr", "it", "lld", "pt", "pt-pt", "scn", "vec"]
    assert uses("t") == ["da", "is"]
    assert max(int(x) for text in cardinal + ordinal for x in re.findall(r"\d+", text)) == 1000000


@pytest.mark.parametrize(
    "table, keys, expected",
    [
        (
            "CARDINAL_RULES",
            ["ar", "ars"],
            (("zero", "n = 0"), ("one", "n = 1"), ("two", "n = 2"),
             ("few", "n % 100 = 3..10"), ("many", "n % 100 = 11..99")),
        ),
        ("CARDINAL_RULES", ["pt"], (("one", "i = 0..1"), ("many", FRENCH_MANY))),
        ("CARDINAL_RULES", ["pt-pt"], (("one", "i = 1 and v = 0"), ("many", FRENCH_MANY))),
        ("CARDINAL_RULES", ["en", "de"], (("one", "i = 1 and v = 0"),)),
        ("CARDINAL_RULES", ["fr"], (("one", "i = 0,1"), ("many", FRENCH_MANY))),
        ("CARDINAL_RULES", ["kok", "kok-latn"], (("one", "i = 0 or n = 1"),)),
        ("CARDINAL_RULES", ["root", "ja", "zh"], ()),
        (
            "ORDINAL_RULES",
            ["en"],
            (("one", "n % 10 = 1 and n % 100 != 11"), ("two", "n % 10 = 2 and n % 100 != 12"),
             ("few", "n % 10 = 3 and n % 100 != 13")),
        ),
        (
            "ORDINAL_RULES",
            ["cy"],
            (("zero", "n = 0,7,8,9"), ("one", "n = 1"), ("two", "n = 2"), ("few", "n = 3,4"),
             ("many", "n = 5,6")),
        ),
        ("ORDINAL_RULES", ["pt", "de", "root"], ()),
    ],
)
def test_telling_entries(table, keys, expected):
    for key in keys:
        assert getattr(tables, table)[key] == expected


def test_legacy_codes_and_longest_lists():
    legacy = {"in": "id", "iw": "he", "ji": "yi", "jw": "jv", "mo": "ro", "no": "nb",
              "sh": "sr", "tl": "fil"}
    for old, new in legacy.items():
        assert tables.CARDINAL_RULES[old] == tables.CARDINAL_RULES[new]
    ordinal_legacy = [old for old in legacy if old in tables.ORDINAL_RULES]
    assert ordinal_legacy == ["in", "iw", "mo", "no", "sh", "tl"]
    for old in ordinal_legacy:
        assert tables.ORDINAL_RULES[old] == tables.ORDINAL_RULES[legacy[old]]
    assert set(tables.ORDINAL_RULES) <= set(tables.CARDINAL_RULES)
    longest = lambda rules: sorted(key for key, value in rules.items() if len(value) == 5)
    assert longest(tables.CARDINAL_RULES) == ["ar", "ars", "cy", "kw"]
    assert longest(tables.ORDINAL_RULES) == ["cy"]
