"""The PO entry stream: blocks, line forms, literals, limits and errors, as a caller sees them."""

import pytest

from varnu.parsers.po.stream import PoEntryRecord, iter_po_entries, metadata_from_header


def entries(tmp_path, content):
    path = tmp_path / "in.po"
    path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
    return list(iter_po_entries(path))


@pytest.mark.parametrize(
    "content",
    ["", "\n\n  \t\n", "# only\n#. comments\n#: a.c:1\n", "#, fuzzy\n\n#~\n"],
)
def test_files_without_keyword_lines_give_no_record(tmp_path, content):
    assert entries(tmp_path, content) == []


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        # A comment block ended by a blank line is lost; the entry after it has no comments.
        ('# lost\n\nmsgid "a"\nmsgstr "b"', [PoEntryRecord(msgid="a", msgstr="b")]),
        # Without a blank line, a msgctxt or msgid after a translation starts the next record
        # (as gettext reads it), with the comments between them; before a translation a later
        # keyword line replaces an earlier one.
        ('msgid "a"\nmsgstr "x"\nmsgid "b"\n', [PoEntryRecord(msgid="a", msgstr="x"), PoEntryRecord(msgid="b")]),
        (
            'msgid "a"\nmsgstr ""\n"x"\n# b\n#, fuzzy\nmsgctxt "c"\nmsgid "b"\nmsgid_plural "bs"\nmsgstr[0] "y"\n'
            '#~ #, fuzzy\n#~ msgid "old"\n#~ msgstr "alt"\n',
            [
                PoEntryRecord(msgid="a", msgstr="x"),
                PoEntryRecord(msgctxt="c", msgid="b", msgid_plural="bs", msgstr_plural={0: "y"}, flags=["fuzzy"],
                              tcomment="b", tcomment_lines=["b"]),
                PoEntryRecord(obsolete=1, msgid="old", msgstr="alt", flags=["fuzzy"]),
            ],
        ),
        ('msgid "a"\nmsgid "b"\nmsgstr "x"\n# after\n', [PoEntryRecord(msgid="b", msgstr="x", tcomment="after",
                                                                      tcomment_lines=["after"])]),
        # A comment between a keyword and its continuation: the continuation still extends it.
        (
            'msgid "a"\n# note\n"b"\nmsgstr ""\n',
            [PoEntryRecord(msgid="ab", tcomment="note", tcomment_lines=["note"])],
        ),
        ('msgctxt ""\nmsgid "a"\n', [PoEntryRecord(msgctxt="", msgid="a")]),
        ('msgctxt "m"\n"enu"\nmsgid "a"\n', [PoEntryRecord(msgctxt="menu", msgid="a")]),
        # Literals on one line are joined, as continuation lines are.
        ('msgid "a" "b"\n', [PoEntryRecord(msgid="ab")]),
        ('msgid "one"\t"" "two"\n"th" "ree"\n', [PoEntryRecord(msgid="onetwothree")]),
        ("#\nmsgid \"a\"\n", [PoEntryRecord(msgid="a", tcomment="", tcomment_lines=[""])]),
        ('#,fuzzy, c-format,, \nmsgid "a"\n', [PoEntryRecord(msgid="a", flags=["fuzzy", "c-format"])]),
        (
            '#: src/a.c:12 b.c lib:x c: C:\\x.c:7\nmsgid "a"\n',
            [
                PoEntryRecord(
                    msgid="a",
                    occurrences=[
                        ("src/a.c", "12"),
                        ("b.c", ""),
                        ("lib:x", ""),
                        ("c:", ""),
                        ("C:\\x.c", "7"),
                    ],
                )
            ],
        ),
        (
            '#. one\n#.  two \n#| msgid "old"\n#|  "more"\nmsgid "a"\n',
            [
                PoEntryRecord(
                    msgid="a",
                    comment="one\ntwo",
                    comment_lines=["one", "two"],
                    previous=['msgid "old"', '"more"'],
                )
            ],
        ),
        # Plural messages: keys in order of first appearance, a repeat keeps its place.
        (
            'msgid "a"\nmsgid_plural "as"\nmsgstr[1] "y"\nmsgstr[0] "x"\nmsgstr[1] "z"\n"!"\n',
            [PoEntryRecord(msgid="a", msgid_plural="as", msgstr_plural={1: "z!", 0: "x"})],
        ),
        ('msgid "a"\nmsgstr[01] "x"\nmsgstr "s"\n', [PoEntryRecord(msgid="a", msgstr="s", msgstr_plural={1: "x"})]),
        # Any decimal digit counts, as a regular expression's \d reads it.
        ('msgid "a"\nmsgstr[\u0661] "x"\n', [PoEntryRecord(msgid="a", msgstr_plural={1: "x"})]),
        ('msgid "a"\nmsgstr[0]\u00a0"x"\n', [PoEntryRecord(msgid="a", msgstr_plural={0: "x"})]),
        # Obsolete entries: the marker is taken off once, the rest read as usual.
        ('#~ msgid "old"\n#~ msgstr "alt"\n', [PoEntryRecord(obsolete=1, msgid="old", msgstr="alt")]),
        ('#~\nmsgid "a"\n', [PoEntryRecord(obsolete=1, msgid="a")]),
        ('#~ #, fuzzy\n#~ msgid "a"\n', [PoEntryRecord(obsolete=1, msgid="a", flags=["fuzzy"])]),
        # An obsolete entry's previous fields, "#~|", read as "#|" lines do.
        (
            '#~| msgctxt "c"\n#~| msgid ""\n#~|  "old"\n#~|\n#~ msgid "a"\n',
            [PoEntryRecord(obsolete=1, msgid="a", previous=['msgctxt "c"', 'msgid ""', '"old"', ""])],
        ),
        ('#~|msgid "old"\nmsgid "a"\n', [PoEntryRecord(obsolete=1, msgid="a", previous=['msgid "old"'])]),
        # Line ends: CR LF as LF, mixed with LF too; the last line needs no LF.
        ('msgid "a"\r\nmsgstr "b\\rc"\n\r\nmsgid "d"', [
            PoEntryRecord(msgid="a", msgstr="b\rc"), PoEntryRecord(msgid="d")]),
        ('\ufeffmsgid "a"\n', [PoEntryRecord(msgid="a")]),
        # White space beyond ASCII separates blocks and is stripped.
        ('msgid "a"\n\u2028\nmsgid "b"\u00a0\n', [PoEntryRecord(msgid="a"), PoEntryRecord(msgid="b")]),
    ],
)
def test_blocks_and_line_forms(tmp_path, content, expected):
    assert entries(tmp_path, content) == expected


@pytest.mark.parametrize(
    ("literal", "text"),
    [
        (r"\x41", "A"),
        (r"\x0041", "A"),
        (r"\1012", "A2"),
        # Octal and hexadecimal escapes name bytes of the UTF-8 text, as gettext reads them.
        (r"caf\303\251", "caf\u00e9"),
        (r"\xE2\x82\xac \342\202\254", "\u20ac \u20ac"),
        (r"\0", "\x00"),
        (r"\q", "q"),
        (r"\u00e9", "u00e9"),
        (r"\X41", "X41"),
        (r"\a\b\f\n\r\t\v\\\"", "\a\b\f\n\r\t\v\\\""),
        (r"\'\?", "'?"),
        ("caf\u00e9 \\\u00e9", "caf\u00e9 \u00e9"),
        # Each width a str can take, alone and mixed: a str made at the wrong width is not equal.
        (r"\xf0\x9f\x98\x80", "\U0001f600"),
        ("\u00ff\u0100", "\u00ff\u0100"),
        ("a\u00e9\u4142\U0001f600z", "a\u00e9\u4142\U0001f600z"),
        ("\U0010ffff\\303\\251\u00e9", "\U0010ffff\u00e9\u00e9"),
    ],
)
def test_escapes(tmp_path, literal, text):
    (record,) = entries(tmp_path, f'msgid "{literal}"\n')
    assert record.msgid == text


@pytest.mark.parametrize("char", ["\u00e9", "\u00ff", "\u0100", "\u4142", "\U0001f600", "\U0010ffff"])
def test_texts_of_each_width_at_every_offset(tmp_path, char):
    # Texts are measured and decoded eight bytes at a time: a character of each encoded length,
    # at each place in and across those words, with ASCII runs before and after it.
    texts = ["a" * before + char + "z" * after for before in range(17) for after in (0, 1, 9)]
    texts += [char * count + "." * count for count in range(1, 12)]
    content = "".join(f'msgid "{text}"\nmsgstr "{text[::-1]}"\n\n' for text in texts)
    records = entries(tmp_path, content)
    assert [(r.msgid, r.msgstr) for r in records] == [(text, text[::-1]) for text in texts]


@pytest.mark.parametrize(
    "alphabet",
    [
        # Two-byte characters of the one-byte str form, and of the two-byte form with its bounds.
        "\u0080\u00e9\u00ff",
        "\u0416\u03c9\u00e9\u07ff\u0100",
    ],
)
def test_runs_of_two_byte_characters(tmp_path, alphabet):
    # Runs of two-byte sequences are decoded several at a time: runs of each length at each
    # offset, ended by the text's end, ASCII, a longer sequence or a run of another width.
    texts = [
        "a" * before + "".join(alphabet[(k + before) % len(alphabet)] for k in range(count)) + tail
        for before in range(4)
        for count in range(1, 20)
        for tail in ("", "z", "\u4142", "\U0001f600", "\u00e9a")
    ]
    content = "".join(f'msgid "{text}"\nmsgstr "{text[::-1]}"\n\n' for text in texts)
    records = entries(tmp_path, content)
    assert [(r.msgid, r.msgstr) for r in records] == [(text, text[::-1]) for text in texts]


@pytest.mark.parametrize(
    ("content", "message"),
    [
        ('"a"\nmsgid "b"\n', "PO continuation appears before a field"),
        ('# c\n"a"\n', "PO continuation appears before a field"),
        ('msgstr[0]"x"\n', "Unsupported PO syntax: 'msgstr[0]\"x\"'"),
        ('msgstr[x] "x"\n', "Unsupported PO syntax: 'msgstr[x] \"x\"'"),
        ('msgid\t"x"\n', "Unsupported PO syntax: 'msgid\\t\"x\"'"),
        (' msgid "x"\n', "Unsupported PO syntax: ' msgid \"x\"'"),
        ('msgid "a"\n "b"\n', "Unsupported PO syntax: ' \"b\"'"),
        # Only "#~|" marks a previous field: a bar after the marker's blank is no line form.
        ("#~ | msgid \"x\"\n", "Unsupported PO syntax: '| msgid \"x\"'"),
        ("msgid \"it's\"\nmsgstr x\n", "Invalid PO string literal: 'x'"),
        ('msgid "a" b\n', "Invalid PO string literal: '\"a\" b'"),
        ('msgid "\n', "Invalid PO string literal: '\"'"),
        ("msgid \"it's\" x\n", "Invalid PO string literal: '\"it\\'s\" x'"),
        ('msgid "a\\"\n', "PO string ends with an escape prefix"),
        ('msgid "\\x"\n', "PO hexadecimal escape has no digits"),
        ('msgid "a" "b\n', "Invalid PO string literal: '\"a\" \"b'"),
        ('msgid "a"b"\n', "Invalid PO string literal: '\"a\"b\"'"),
        ('msgid "a" "\n', "Invalid PO string literal: '\"a\" \"'"),
        ('msgid "a" "b\\"\n', "PO string ends with an escape prefix"),
        # A byte-order mark only counts at the start of the file.
        ('msgid "a"\n\ufeffmsgstr "b"\n', "Unsupported PO syntax: '\\ufeffmsgstr \"b\"'"),
        ('msgid "a"\nmsgstr[99999999999999999999] "b"\n', "PO plural index"),
    ],
)
def test_syntax_errors_quote_the_input_as_the_host_prints_it(tmp_path, content, message):
    with pytest.raises(ValueError) as caught:
        entries(tmp_path, content)
    assert str(caught.value).startswith(message)


def failure(tmp_path, content, name="in.po"):
    path = tmp_path / name
    path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
    with pytest.raises(ValueError) as caught:
        list(iter_po_entries(path))
    return str(caught.value).replace(str(path), "PATH")


@pytest.mark.parametrize(
    ("content", "message"),
    [
        ('msgid "\\x110000"\n', "PO escape \\x110000 exceeds one byte at line 1 of PATH"),
        ('#\nmsgid "\\x' + "f" * 100 + '"\n', "PO escape \\x" + "f" * 10 + "... exceeds one byte at line 2 of PATH"),
        ('msgid "\\x4142"\n', "PO escape \\x4142 exceeds one byte at line 1 of PATH"),
        ('msgid "a"\n"\\777"\n', "PO escape \\777 exceeds one byte at line 2 of PATH"),
        # Escaped bytes that are no UTF-8: a lone lead byte, one before a character, a surrogate.
        ('msgid "a"\n\nmsgid "\\303"\n', "PO string escapes make invalid UTF-8 at line 3 of PATH"),
        ('msgid "\\303\u00e9"\n', "PO string escapes make invalid UTF-8 at line 1 of PATH"),
        ('msgid "\\xed\\xa0\\x80"\n', "PO string escapes make invalid UTF-8 at line 1 of PATH"),
    ],
)
def test_escapes_that_name_no_utf8_name_the_file_and_line(tmp_path, content, message):
    assert failure(tmp_path, content) == message


LATIN1_HEADER = b'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=ISO-8859-1\\n"\n\n'


@pytest.mark.parametrize(
    ("content", "message"),
    [
        (
            LATIN1_HEADER + b'msgid "caf\xe9"\n',
            "PO file is not valid UTF-8 at line 5 of PATH (its header declares charset=ISO-8859-1); "
            "only UTF-8 PO files are read",
        ),
        # The header's own line may be the one that fails.
        (
            b'msgid ""\nmsgstr ""\n"Last-Translator: Jos\xe9\\n"\n"Content-Type: text/plain; charset=latin1\\n"\n',
            "PO file is not valid UTF-8 at line 3 of PATH (its header declares charset=latin1); "
            "only UTF-8 PO files are read",
        ),
        (
            b'msgid "a"\nmsgstr "\xff"\n',
            "PO file is not valid UTF-8 at line 2 of PATH; only UTF-8 PO files are read",
        ),
    ],
)
def test_files_that_are_not_utf8_name_the_file_line_and_charset(tmp_path, content, message):
    assert failure(tmp_path, content) == message


@pytest.mark.parametrize(
    ("content", "line"),
    [
        ('msgid ""\rmsgstr ""\r"Language: de\\n"\r\rmsgid "a"\rmsgstr "b"\r', 1),
        ('msgid "a"\r\nmsgstr "b"\r\n\r\nmsgid "c"\rmsgstr "d"\r\n', 4),
        ('msgid "a"\nmsgstr "b"\n\rmsgid "c"\n', 3),
        ('msgid "a"\nmsgstr "b\rc"\n', 2),
    ],
    ids=["cr-only", "cr-among-crlf", "cr-among-lf", "cr-inside-a-literal"],
)
def test_carriage_returns_without_a_line_feed_are_refused(tmp_path, content, line):
    assert failure(tmp_path, content) == (
        "PO file has a carriage return without a line feed at line %d of PATH; "
        "only LF and CR LF line ends are read" % line
    )


def test_crlf_files_read_as_lf_files(tmp_path):
    text = 'msgid ""\nmsgstr "Language: de\\n"\n\n# c\nmsgid "a"\n"b"\nmsgstr "x"\n'
    assert entries(tmp_path, text.replace("\n", "\r\n")) == entries(tmp_path, text)


def test_records_before_an_error_stay_valid_and_the_error_ends_the_read(tmp_path):
    path = tmp_path / "in.po"
    path.write_text('msgid "a"\n\nmsgid "b"\n\nbogus\n\nmsgid "c"\n')
    stream = iter_po_entries(path)
    assert [next(stream).msgid, next(stream).msgid] == ["a", "b"]
    with pytest.raises(ValueError, match="Unsupported PO syntax"):
        next(stream)
    assert list(stream) == []


def test_paths_of_another_type_fail_at_the_first_request(tmp_path):
    stream = iter_po_entries(42)
    with pytest.raises(TypeError):
        next(stream)
    with pytest.raises(FileNotFoundError):
        next(iter_po_entries(tmp_path / "missing.po"))
    with pytest.raises(ValueError, match="null byte"):
        next(iter_po_entries(str(tmp_path / "a\x00.po")))


LIMIT = 1048576


@pytest.mark.parametrize(
    ("content", "error"),
    [
        (b'msgid "' + b"a" * (LIMIT - 8) + b'"\r\n', None),
        (b'msgid "' + b"a" * (LIMIT - 7) + b'"\n', "PO physical line exceeds the 1048576-byte content limit"),
        # The byte-order mark counts towards the first line.
        (b'\xef\xbb\xbfmsgid "' + b"a" * (LIMIT - 11) + b'"\n', None),
        (b'\xef\xbb\xbfmsgid "' + b"a" * (LIMIT - 10) + b'"\n', "PO physical line exceeds"),
        # A last line without LF keeps its CR, which counts.
        (b'msgid "' + b"a" * (LIMIT - 8) + b'"\r', "PO physical line exceeds"),
        (b"#" * (LIMIT * 3), "PO physical line exceeds"),
    ],
)
def test_physical_line_limit(tmp_path, content, error):
    if error is None:
        (record,) = entries(tmp_path, content)
        assert len(record.msgid) >= LIMIT - 11
    else:
        with pytest.raises(ValueError, match=error):
            entries(tmp_path, content)


def test_block_limits(tmp_path):
    # Exactly 65536 non-blank lines pass; one more fails, comment lines included.
    lines = 'msgid "a"\n' + '"b"\n' * 65535
    (record,) = entries(tmp_path, lines)
    assert len(record.msgid) == 65536
    with pytest.raises(ValueError, match="PO entry exceeds the 65536-line limit"):
        entries(tmp_path, "#\n" + lines)
    # Exactly 16777216 raw bytes pass (16 lines of 1 MiB, line ends included).
    line = b'"' + b"x" * (LIMIT - 3) + b'"\n'
    block = b'msgid "' + b"x" * (LIMIT - 9) + b'"\n' + line * 15
    assert len(block) == 16777216
    assert len(entries(tmp_path, block)[0].msgid) == (LIMIT - 9) + 15 * (LIMIT - 3)
    with pytest.raises(ValueError, match="PO entry exceeds the 16777216-byte raw-input limit"):
        entries(tmp_path, b"#\n" + block)


@pytest.mark.parametrize(
    ("make_line", "field", "attribute"),
    [
        (lambda n: "#, " + ",".join(["f"] * n), "flag", "flags"),
        (lambda n: "#: " + " ".join(["a.c"] * n), "reference", "occurrences"),
    ],
)
def test_repeated_field_limits(tmp_path, make_line, field, attribute):
    (record,) = entries(tmp_path, make_line(65536) + '\nmsgid "a"\n')
    assert len(getattr(record, attribute)) == 65536
    with pytest.raises(ValueError, match=f"PO entry exceeds the 65536-{field} limit"):
        entries(tmp_path, make_line(65537) + '\nmsgid "a"\n')


def test_metadata_from_header():
    record = PoEntryRecord(
        msgstr="Content-Type: text/plain; charset=UTF-8\nno colon here\nLanguage:\r"
        "X: 1\x0bX:  2 \u2028: empty key\n"
    )
    assert metadata_from_header(record) == {
        "Content-Type": "text/plain; charset=UTF-8",
        "Language": "",
        "X": "2",
        "": "empty key",
    }
    assert list(metadata_from_header(record)) == ["Content-Type", "Language", "X", ""]
