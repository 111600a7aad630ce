import math

import pytest

from varnu._interchange_native import VarnuReader
from varnu._native import VarnuWriter
from varnu.data._clone import clone_for_target
from varnu.data.structure import (
    CodePart,
    Comment,
    Data,
    Meta,
    Plural,
    TargetData,
    TextPart,
    TranslationStatus,
)

from varnu_samples import HEADER, rich_unit


def write(path, units, header=HEADER):
    writer = VarnuWriter(str(path), *header)
    for unit_id, unit in units:
        writer.write(unit_id, unit)
    writer.close()
    return path


def read_all(path, batch_size=256):
    reader = VarnuReader(str(path))
    items = []
    while batch := reader.read_batch(batch_size):
        items.extend(batch)
    reader.close()
    return items


def _same(a, b):
    """Equality that also tells tuples from lists, bools from ints and NaN from everything."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(_same(a[k], b[k]) for k in a)
    if hasattr(a, "__dataclass_fields__"):
        return all(_same(getattr(a, f), getattr(b, f)) for f in a.__dataclass_fields__)
    return a == b


def test_every_field_round_trips_exactly(tmp_path):
    unit = rich_unit()
    path = write(tmp_path / "a.varnu", [("u1", unit), ("", Data(""))])
    (uid, back), (empty_id, empty) = read_all(path)
    assert uid == "u1" and _same(back, unit)
    assert back.status is TranslationStatus.REVIEWED
    assert back.plural.category is None and back.targets["fr"].plural.count is True
    assert type(back.extensions["tuple"]) is tuple and type(back.extensions["list"]) is list
    assert back.target == "" and back.next_context is None
    assert empty_id == "" and empty == Data("")


def test_defaults_read_back_as_fresh_containers(tmp_path):
    path = write(tmp_path / "a.varnu", [("a", Data("x")), ("b", Data("y"))])
    (_, a), (_, b) = read_all(path)
    assert a == Data("x")
    assert a.meta is not b.meta and a.targets is not b.targets and a.comments is not b.comments


def test_header_round_trips_and_lists_come_back(tmp_path):
    path = write(tmp_path / "a.varnu", [])
    reader = VarnuReader(str(path))
    assert (
        reader.source_locale,
        reader.target_locale,
        reader.target_locales,
        reader.format_version,
        reader.export_origin,
        reader.export_timestamp,
        reader.source_language,
        reader.target_language,
        reader.target_languages,
        reader.extensions,
    ) == ("en", None, ["de", "fr"], "0.1", "origin", "2024", "en", None, ["de"], {"input_format": "po"})
    assert reader.read_batch() == [] and reader.read_batch() == []
    assert reader.closed is False
    reader.close()
    assert reader.closed is True
    with pytest.raises(ValueError):
        reader.read_batch()


def test_the_header_fields_are_those_of_the_document_records(tmp_path):
    from varnu.data._header import HEADER_FIELDS, header_of
    from varnu.data.structure import BaseStructure

    document = BaseStructure("en", "de", {}, ("de",), "2.0", "o", "t", "en", "de", ("de",), {"k": "v"})
    path = tmp_path / "a.varnu"
    VarnuWriter(str(path), **header_of(document)).close()
    reader = VarnuReader(str(path))
    read = {name: getattr(reader, name) for name in HEADER_FIELDS}
    assert read == {**header_of(document), "target_locales": ["de"], "target_languages": ["de"]}


def test_file_starts_with_magic_and_streams_in_batches(tmp_path):
    units = [(f"u{i}", Data(f"s{i}", status=TranslationStatus.NEW)) for i in range(1000)]
    path = write(tmp_path / "a.varnu", units)
    assert path.read_bytes().startswith(b"@varnu 1\n")
    reader = VarnuReader(str(path))
    sizes = []
    while batch := reader.read_batch(256):
        sizes.append(len(batch))
    assert sizes == [256, 256, 256, 232]
    assert read_all(path, 7) == units


@pytest.mark.parametrize(
    "unit_id, unit, message",
    [
        (1, Data("x"), "str object expected; got int"),
        ("u", "x", "varnu.data.structure.Data object expected; got str"),
        ("u", Data("x", targets={"fr": "bonjour"}), "varnu.data.structure.TargetData object expected; got str"),
        ("u", Data("x", targets={1: TargetData("a")}), "str object expected; got int"),
        ("u", Data("x", comments=["c"]), "varnu.data.structure.Comment object expected; got str"),
        ("u", Data("x", extensions={"s": {1}}), "object expected; got set"),
        ("u", Data("x", extensions={1: "a"}), "str object expected; got int"),
        ("u", Data("x", meta=Meta(extensions={"d": object()})), "object expected; got object"),
    ],
)
def test_write_refuses_wrong_types_and_leaves_no_partial_line(tmp_path, unit_id, unit, message):
    writer = VarnuWriter(str(tmp_path / "a.varnu"), *HEADER)
    writer.write("first", Data("ok"))
    with pytest.raises(TypeError, match=message):
        writer.write(unit_id, unit)
    writer.write("last", Data("ok"))
    writer.close()
    assert [uid for uid, _ in read_all(tmp_path / "a.varnu")] == ["first", "last"]


def test_part_lists_refuse_other_elements(tmp_path):
    unit = rich_unit()
    unit.tags.source_parts.append("bare")
    writer = VarnuWriter(str(tmp_path / "a.varnu"), *HEADER)
    with pytest.raises(TypeError, match=r"union\[varnu.data.structure.TextPart, varnu.data.structure.CodePart\]"):
        writer.write("u", unit)


def test_cyclic_or_too_deep_extension_values_are_refused(tmp_path):
    loop = []
    loop.append(loop)
    writer = VarnuWriter(str(tmp_path / "a.varnu"), *HEADER)
    with pytest.raises(ValueError, match="256"):
        writer.write("u", Data("x", extensions={"loop": loop}))


@pytest.mark.parametrize(
    "position, value, message",
    [
        (1, 5, "str object expected; got int"),
        (2, "de", "str or None object expected; got int"),
        (3, ["de"], None),
        (3, "de", "tuple object expected; got str"),
        (10, [], "dict object expected; got list"),
    ],
)
def test_writer_header_types(tmp_path, position, value, message):
    arguments = [str(tmp_path / "a.varnu"), *HEADER]
    arguments[position] = value if position != 2 or value != "de" else 7
    if message is None:
        VarnuWriter(*arguments).close()
        return
    with pytest.raises(TypeError, match=message):
        VarnuWriter(*arguments)
    assert not (tmp_path / "a.varnu").exists()


def test_abort_after_a_completed_close_keeps_the_file(tmp_path):
    path = tmp_path / "a.varnu"
    writer = VarnuWriter(str(path), *HEADER)
    try:
        writer.write("u", Data("x"))
        writer.close()
    finally:
        writer.abort()
    assert [uid for uid, _ in read_all(path)] == ["u"]


def test_abort_removes_the_file_and_closed_writers_refuse_writes(tmp_path):
    path = tmp_path / "a.varnu"
    writer = VarnuWriter(str(path), *HEADER)
    writer.write("u", Data("x"))
    writer.abort()
    assert not path.exists()
    with pytest.raises(ValueError):
        writer.write("u", Data("x"))
    writer.close()  # nothing left to close


@pytest.mark.parametrize(
    "content, message",
    [
        (b"hello\n", "not a native line file"),
        (b"", "not a native line file"),
        (b"@varnu 9\n", "unsupported format revision"),
        (b"@varnu 1\n", "ends before its header"),
        (b"@varnu 1\nU [\"a\",\"b\"]\n", "expected the header line"),
        (b'@varnu 1\nH ["en"]\n', "header must be an array of 10 items"),
    ],
)
def test_reader_refuses_what_is_not_a_native_file(tmp_path, content, message):
    path = tmp_path / "bad.varnu"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=message):
        VarnuReader(str(path))


HEAD = b'@varnu 1\nH ["en",null,[],"0.1","","",null,null,[],{}]\n'


@pytest.mark.parametrize(
    "body, good, message",
    [
        (b'U ["a","x"]\n', 1, "without its end line"),
        (b'U ["a","x"]\nE 5\n', 1, "does not match"),
        (b'U ["a","x"]\nU ["b",\n', 1, "line 4"),
        (b'U ["a","x"]\nU ["b","x","y",{},null,null,[],"done"]\nE 2\n', 1, 'unknown value "done"'),
        (b'U ["a",7]\nE 1\n', 0, "source must be text"),
        (b"Z what\n", 0, "unexpected line"),
        (b'U ["a","x"]\nE 1\n\nU ["b","x"]\nE 2\n', 1, "line 6: text after the end line"),
        (b'E 0\n@varnu 1\n', 0, "line 4: text after the end line"),
    ],
)
def test_damaged_files_give_their_good_units_then_an_error(tmp_path, body, good, message):
    path = tmp_path / "bad.varnu"
    path.write_bytes(HEAD + body)
    reader = VarnuReader(str(path))
    if good:
        assert len(reader.read_batch()) == good
    with pytest.raises(ValueError, match=message):
        reader.read_batch()
    with pytest.raises(ValueError):
        reader.read_batch()


def test_byte_order_mark_blank_lines_and_crlf_are_accepted(tmp_path):
    path = tmp_path / "a.varnu"
    path.write_bytes(b"\xef\xbb\xbf\n  \r\n" + HEAD.replace(b"\n", b"\r\n") + b'\nU ["a","x"]\r\n\nE 1\r\n')
    assert read_all(path) == [("a", Data("x"))]


def test_reader_argument_checks(tmp_path):
    path = write(tmp_path / "a.varnu", [])
    reader = VarnuReader(str(path))
    with pytest.raises(ValueError, match="batch_size must be at least 1"):
        reader.read_batch(0)
    with pytest.raises(TypeError, match="bool object expected; got int"):
        reader.read_target_batch("de", None, 1, 256)
    with pytest.raises(TypeError, match="str or None object expected; got int"):
        reader.read_target_batch("de", 3, True, 256)
    with pytest.raises(FileNotFoundError):
        VarnuReader(str(tmp_path / "missing.varnu"))


def _target_units():
    unit = rich_unit()
    return [
        ("rich", unit),
        ("legacy", Data("only legacy", "alt", status=TranslationStatus.TRANSLATED)),
        ("none", Data("nothing")),
        ("de-only", Data("d", targets={"de": TargetData("D", TranslationStatus.UNKNOWN)}, status=TranslationStatus.NEW)),
        ("empty-legacy", Data("e", "", comments=[Comment("c")], plural=Plural("p"))),
        ("parts", Data("p", tags=None, targets={"fr": TargetData("F", tags=None)})),
        ("codes", Data("c", targets={"de": TargetData("x")}, tags=rich_unit().tags)),
    ]


@pytest.mark.parametrize("locale", ["fr", "de", "it"])
@pytest.mark.parametrize("legacy", [None, "fr", "de"])
@pytest.mark.parametrize("include_missing", [True, False])
def test_target_reading_equals_the_python_cloning_rule(tmp_path, locale, legacy, include_missing):
    units = _target_units()
    path = write(tmp_path / "a.varnu", units)
    expected = []
    for unit_id, unit in units:
        selected = unit.targets.get(locale)
        keep_legacy = unit.target is not None and legacy is not None and legacy == locale
        if selected is not None or keep_legacy or include_missing:
            expected.append((unit_id, clone_for_target(unit, selected, keep_legacy=keep_legacy)))
    reader = VarnuReader(str(path))
    got = []
    while batch := reader.read_target_batch(locale, legacy, include_missing, 2):
        assert len(batch) <= 2
        got.extend(batch)
    reader.close()
    assert [uid for uid, _ in got] == [uid for uid, _ in expected]
    for (_, a), (_, b) in zip(got, expected):
        assert _same(a, b)
        assert a.targets == {}


def test_text_and_code_parts_keep_their_kinds(tmp_path):
    parts = [TextPart("a"), CodePart("c1"), TextPart("")]
    unit = rich_unit()
    unit.tags.target_parts = parts
    (_, back), = read_all(write(tmp_path / "a.varnu", [("u", unit)]))
    assert back.tags.target_parts == parts
    assert [type(p) for p in back.tags.target_parts] == [TextPart, CodePart, TextPart]


def test_a_reader_may_be_opened_on_one_thread_and_read_on_another(tmp_path):
    import threading

    path = write(tmp_path / "a.varnu", [("a", Data("x"))])
    reader = VarnuReader(str(path))
    got = []
    worker = threading.Thread(target=lambda: got.extend(reader.read_batch()))
    worker.start()
    worker.join()
    assert got == [("a", Data("x"))]


def test_written_files_are_detected_by_their_content(tmp_path):
    from varnu.format_detection import VarnuInputFormat, detect_format

    path = write(tmp_path / "units.txt", [("a", Data("x"))])
    assert detect_format(str(path)) is VarnuInputFormat.VARNU


@pytest.mark.parametrize(
    "damaged, message",
    [
        (b'U ["b","\xff"]', "line 4: source is not valid UTF-8"),
        (b'U ["b","x",null,{},null,null,[],"\xffnew"]', 'line 4: status has the unknown value "\ufffdnew"'),
        (
            b'U ["b","x",null,{},null,null,[],"new",[],null,null,{"n":1' + b"0" * 5000 + b"}]",
            r"native line file .*bad\.varnu, line 4: column \d+: integer of more than 4300 digits",
        ),
        (
            b'U ["b","x",null,{},null,null,[],"new",[],null,null,{"v":[' + b"0," * (1 << 21) + b"0]}]",
            r"line 4: column \d+: more than 2097152 values in one line",
        ),
    ],
    ids=["invalid UTF-8", "unknown status", "long integer", "many values"],
)
@pytest.mark.parametrize("by_locale", [False, True])
def test_a_unit_that_cannot_be_decoded_ends_the_file_after_the_good_ones(tmp_path, damaged, message, by_locale):
    path = tmp_path / "bad.varnu"
    path.write_bytes(HEAD + b'U ["a","x"]\n' + damaged + b'\nU ["c","x"]\nE 3\n')
    reader = VarnuReader(str(path))
    read = (lambda: reader.read_target_batch("de", None, True, 256)) if by_locale else reader.read_batch
    assert [uid for uid, _ in read()] == ["a"]
    for _ in range(2):  # never an empty batch that would pass for the end of the file
        with pytest.raises(ValueError, match=message):
            read()


def test_messages_name_the_file_and_quote_values_briefly(tmp_path):
    path = tmp_path / "bad \xe9.varnu"
    path.write_bytes(HEAD + b'U ["b","x",null,{},null,null,[],"' + b"w" * 500 + b'"]\nE 1\n')
    with pytest.raises(ValueError) as caught:
        VarnuReader(str(path)).read_batch()
    text = str(caught.value)
    assert text.startswith("malformed native line file %s, line 3: status has the unknown value" % path)
    assert len(text) < len(str(path)) + 200
    with pytest.raises(FileNotFoundError) as missing:
        VarnuReader(str(tmp_path / "none.varnu"))
    assert missing.value.filename == str(tmp_path / "none.varnu")
    with pytest.raises(FileNotFoundError) as unwritable:
        VarnuWriter(str(tmp_path / "no" / "dir.varnu"), *HEADER)
    assert unwritable.value.filename == str(tmp_path / "no" / "dir.varnu")


LINE_LIMIT = 67108864


def test_a_unit_line_beyond_the_limit_is_refused_by_the_writer(tmp_path):
    writer = VarnuWriter(str(tmp_path / "a.varnu"), *HEADER)
    writer.write("a", Data("x"))
    with pytest.raises(ValueError, match="unit line longer than the native line format allows \\(%d bytes\\)" % LINE_LIMIT):
        writer.write("big", Data("x" * LINE_LIMIT))
    writer.write("c", Data("y" * (LINE_LIMIT - 64)))  # just within the limit
    writer.close()
    assert [uid for uid, _ in read_all(tmp_path / "a.varnu")] == ["a", "c"]
    header = list(HEADER)
    header[9] = {"big": "x" * LINE_LIMIT}
    with pytest.raises(ValueError, match="header line longer"):
        VarnuWriter(str(tmp_path / "b.varnu"), *header)
    assert not (tmp_path / "b.varnu").exists()


@pytest.mark.parametrize("by_locale", [False, True])
def test_batches_of_large_units_hold_about_one_line_limit(tmp_path, by_locale):
    big = LINE_LIMIT * 5 // 8
    units = [(f"u{n}", Data(str(n) * big)) for n in range(3)] + [("small", Data("s"))]
    path = write(tmp_path / "a.varnu", units)
    reader = VarnuReader(str(path))
    sizes = []
    while batch := (reader.read_target_batch("de", None, True, 256) if by_locale else reader.read_batch(256)):
        sizes.append(len(batch))
    assert sizes == [2, 2]


def test_a_file_of_one_huge_line_is_refused_at_the_limit(tmp_path):
    path = tmp_path / "huge.varnu"
    path.write_bytes(HEAD + b'U ["a","x"]\nU ["')
    with open(path, "r+b") as stream:
        stream.truncate(10 * 1024**3)  # sparse: one line of ten gigabytes
    reader = VarnuReader(str(path))
    assert [uid for uid, _ in reader.read_batch()] == ["a"]
    with pytest.raises(ValueError, match="line 4: line longer than the native line format allows \\(%d bytes\\)" % LINE_LIMIT):
        reader.read_batch()
    reader.close()
    path.write_bytes(b"@varnu 1\n")
    with open(path, "r+b") as stream:
        stream.truncate(10 * 1024**3)
    with pytest.raises(ValueError, match="line 2: line longer"):
        VarnuReader(str(path))


@pytest.mark.parametrize("locale", ["\ud800", "x\udfff"])
def test_a_locale_with_a_lone_surrogate_selects_its_target(tmp_path, locale):
    unit = Data("s", "legacy", targets={locale: TargetData("t"), "de": TargetData("d")})
    path = write(tmp_path / "a.varnu", [("u", unit)])
    for legacy in (None, locale):
        reader = VarnuReader(str(path))
        ((_, got),) = reader.read_target_batch(locale, legacy, False, 256)
        reader.close()
        assert _same(got, clone_for_target(unit, unit.targets[locale], keep_legacy=legacy is not None))


def test_mutated_files_give_units_or_a_lasting_error(tmp_path):
    import random

    units = [(f"u{i}", rich_unit()) for i in range(3)] + [("plain", Data("x"))]
    pristine = write(tmp_path / "a.varnu", units).read_bytes()
    randomness = random.Random(6)
    path = tmp_path / "m.varnu"
    for _ in range(400):
        data = bytearray(pristine)
        for _ in range(randomness.randint(1, 4)):
            at = randomness.randrange(len(data))
            kind = randomness.randrange(3)
            if kind == 0:
                data[at] = randomness.choice(b'[](){}",:\\0123456789.eE-ntfu\xff\xed\n')
            elif kind == 1:
                del data[at : at + randomness.randint(1, 8)]
            else:
                data[at:at] = data[randomness.randrange(len(data)) :][: randomness.randint(1, 16)]
        path.write_bytes(bytes(data))
        for by_locale in (False, True):
            try:
                reader = VarnuReader(str(path))
            except ValueError:
                continue
            read = (lambda: reader.read_target_batch("fr", "fr", False, 2)) if by_locale else (lambda: reader.read_batch(2))
            failure = None
            for _ in range(len(units) + 2):
                try:
                    batch = read()
                except ValueError as error:
                    failure = type(error)
                    continue
                assert failure is None, "a read after an error returned %r" % (batch,)
                if not batch:
                    break
            reader.close()


@pytest.mark.parametrize("digits", [601, 1000, 4300])
def test_long_integers_round_trip_whatever_the_host_limit_on_integer_text(tmp_path, digits):
    import sys

    value = -(10 ** (digits - 1)) - 7
    previous = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(640)
    try:
        path = write(tmp_path / "a.varnu", [("u", Data("s", extensions={"n": value}))])
        ((_, back),) = read_all(path)
    finally:
        sys.set_int_max_str_digits(previous)
    assert back.extensions["n"] == value


@pytest.mark.parametrize("value", [10**4300, -(10**4300), 1 << 20000], ids=["4301 digits", "negative", "20000 bits"])
def test_the_writer_refuses_integers_longer_than_the_format_allows(tmp_path, value):
    writer = VarnuWriter(str(tmp_path / "a.varnu"), *HEADER)
    with pytest.raises(ValueError, match="integer of more than 4300 digits"):
        writer.write("u", Data("s", extensions={"n": value}))
    writer.write("v", Data("s", extensions={"n": 10**4299}))
    writer.close()
    assert [uid for uid, _ in read_all(tmp_path / "a.varnu")] == ["v"]


def test_the_writer_refuses_a_unit_of_more_values_than_a_line_may_hold(tmp_path):
    writer = VarnuWriter(str(tmp_path / "a.varnu"), *HEADER)
    with pytest.raises(ValueError, match="unit line: more than 2097152 values in one line"):
        writer.write("many", Data("s", extensions={"v": [0] * (1 << 21)}))
    writer.write("fits", Data("s", extensions={"v": [0] * ((1 << 21) - 64)}))
    writer.close()
    ((unit_id, unit),) = read_all(tmp_path / "a.varnu")
    assert unit_id == "fits" and len(unit.extensions["v"]) == (1 << 21) - 64


def test_a_line_of_many_tiny_values_costs_a_small_multiple_of_its_size(tmp_path):
    import subprocess
    import sys

    # One line of 40 MB holding 20 million empty maps: refused once the value limit is reached,
    # without building the maps. Measured in a child, whose peak memory is its own.
    path = tmp_path / "many.varnu"
    path.write_bytes(HEAD + b'U ["a","x",null,{},null,null,[],"new",[],null,null,{"v":[' + b"{}," * 20_000_000 + b"{}]}]\nE 1\n")
    code = (
        "import sys\n"
        "from varnu._interchange_native import VarnuReader\n"
        "try:\n"
        "    VarnuReader(sys.argv[1]).read_batch()\n"
        "except ValueError as error:\n"
        "    print(error)\n"
        # The peak of this process's own memory (a child's rusage would include its parent's).
        "print([line.split()[1] for line in open('/proc/self/status') if line.startswith('VmHWM')][0])\n"
    )
    from paths import PYTHON_DIR

    done = subprocess.run(
        [sys.executable, "-c", code, str(path)], capture_output=True, text=True, check=True, cwd=PYTHON_DIR
    )
    message, peak_kib = done.stdout.splitlines()
    assert "more than 2097152 values in one line" in message
    assert int(peak_kib) * 1024 < 8 * path.stat().st_size


EXTENSION_VALUES = [
    None, True, False, 0, -1, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 10**4000, -(10**4000),
    0.0, -0.0, 1.0, 0.1, 1e308, -1e308, 1.7976931348623157e308, 5e-324, 1e22, 1e16,
    float("inf"), float("-inf"), float("nan"),
    "", "\x00", "a\x00b", "\u2028\u2029", "\ud800", "\udfff", "\ud83d\ude00", "\U0001f600",
    "\\u0041", '"', "\x7f\x1f", "é" * 3,
    [], (), {}, [()], ([],), {"": {"": ()}}, [1, "1", 1.0, True, None], (None,),
]


@pytest.mark.parametrize("value", EXTENSION_VALUES, ids=repr)
def test_extension_values_come_back_equal_and_of_the_same_types(tmp_path, value):
    tie = rich_unit().tags.source_tag_map["c1"]
    tie.attributes = {"v": value}
    unit = Data("s", targets={"de": TargetData("t", extensions={"v": value})}, extensions={"v": value})
    unit.tags = rich_unit().tags
    unit.tags.source_tag_map = {"c1": tie}
    header = list(HEADER)
    header[9] = {"v": value}
    path = write(tmp_path / "a.varnu", [("u", unit)], header)
    reader = VarnuReader(str(path))
    assert _same(reader.extensions, {"v": value})
    ((_, back),) = reader.read_batch()
    assert _same(back, unit)


def test_a_reader_left_open_after_its_error_is_freed(tmp_path):
    import gc
    import weakref

    path = tmp_path / "bad.varnu"
    path.write_bytes(HEAD + b'U ["a","\xff"]\nE 1\n')

    def fail_twice():
        reader = VarnuReader(str(path))
        for _ in range(2):
            with pytest.raises(ValueError):
                reader.read_batch()
        return weakref.ref(reader)

    gone = fail_twice()
    gc.collect()
    assert gone() is None
