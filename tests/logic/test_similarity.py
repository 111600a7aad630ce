import difflib
import random
import threading

import pytest

from varnu import _native

ALPHABETS = {
    "words": "abcdefghij klmnop",
    "binary": "ab",
    "repetitive": "aaaaaab ",
    "non_bmp": "x\U0001F600\U00010348\u00e9 ",
    "cjk": "\u4e00\u4e8c\u4e09 a",
}


def _pairs(seed):
    rnd = random.Random(seed)
    pairs = []
    for alphabet in ALPHABETS.values():
        for length_a, length_b in [(0, 0), (0, 5), (1, 1), (8, 12), (40, 60), (150, 199), (150, 200), (300, 450), (30, 900)]:
            for _ in range(6):
                a = "".join(rnd.choice(alphabet) for _ in range(rnd.randint(length_a // 2, length_a) if length_a else 0))
                b = "".join(rnd.choice(alphabet) for _ in range(length_b))
                pairs.append((a, b))
    # Near-copies: one text edited from the other.
    for _ in range(40):
        a = "".join(rnd.choice(ALPHABETS["words"]) for _ in range(rnd.randint(50, 400)))
        b = list(a)
        for _ in range(rnd.randint(1, 20)):
            b[rnd.randrange(len(b))] = rnd.choice("xyz")
        pairs.append((a, "".join(b)))
    return pairs


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_ratio_equals_the_host_sequence_matcher(seed):
    pairs = _pairs(seed)
    for a, b in pairs:
        assert _native.similarity_ratio(a, b) == difflib.SequenceMatcher(None, a, b).ratio(), (a, b)
    # The batch form gives the same figures for one query against many texts.
    a = pairs[-1][0]
    texts = [b for _, b in pairs]
    assert _native.similarity_ratios(a, texts) == [difflib.SequenceMatcher(None, a, b).ratio() for b in texts]


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ("", "", 1.0),
        ("", "abc", 0.0),
        ("abcd", "bcde", 0.75),
        ("aab", "b" + "a" * 199, 2 / 203),
        ("b" + "a" * 199, "aab", 4 / 203),
    ],
)
def test_ratio_cases(a, b, expected):
    assert _native.similarity_ratio(a, b) == expected


def test_lone_surrogates_compare_as_code_points():
    assert _native.similarity_ratio("a\ud800b", "\ud800b") == difflib.SequenceMatcher(None, "a\ud800b", "\ud800b").ratio()


def test_batch_refuses_non_text_items():
    with pytest.raises(TypeError):
        _native.similarity_ratios("a", ["a", 1])


def test_a_search_lets_other_threads_run():
    texts = ["ab" * 2000 + "c" * i for i in range(300)]
    done = threading.Event()

    def search():
        _native.similarity_ratios("ba" * 1500, texts)
        done.set()

    worker = threading.Thread(target=search)
    steps = 0
    worker.start()
    while not done.is_set():
        steps += 1
    worker.join()
    # With the GIL held for the whole search this loop could run only between switch intervals.
    assert steps > 10000
