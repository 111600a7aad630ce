"""PO files as gettext reads them, the same on every road: literals joined on one line, escapes
that name bytes, Plural-Forms headers of real catalogues; and the faults of real files (CR line
ends, other charsets, escapes that make no UTF-8) refused alike, naming the file and the line."""

import pytest

from po_roads import read_on_every_road

HEADER = 'msgid ""\nmsgstr ""\n"Language: de\\n"\n"Plural-Forms: {forms}\\n"\n\n'
PLURAL = 'msgid "file"\nmsgid_plural "files"\nmsgstr[0] "Datei"\nmsgstr[1] "Dateien"\n'
PLURAL_ROWS = [
    ("file", "file", "Datei", "translated", "one"),
    ("file[1]", "files", "Dateien", "translated", "other"),
]


def write(tmp_path, content):
    path = tmp_path / "de.po"
    path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
    return str(path)


def same_on_every_road(path):
    outcomes = read_on_every_road(path)
    first = outcomes["extractor"]
    assert all(outcome == first for outcome in outcomes.values()), outcomes
    return first


@pytest.mark.parametrize(
    ("content", "rows"),
    [
        (
            'msgid "one" "two"\nmsgstr "eins"\t"zwei"\n"drei" ""\n',
            [("onetwo", "onetwo", "einszweidrei", "translated", None)],
        ),
        (
            'msgid "caf\\303\\251"\nmsgstr "Caf\\xc3\\xa9 \\342\\202\\254"\n',
            [("caf\u00e9", "caf\u00e9", "Caf\u00e9 \u20ac", "translated", None)],
        ),
        # The Plural-Forms field as real catalogues write it: no ";" after the expression, or
        # something after it.
        (HEADER.format(forms="nplurals=2; plural=(n != 1)") + PLURAL, PLURAL_ROWS),
        (HEADER.format(forms="nplurals=2; plural=(n!=1);\\\\n") + PLURAL, PLURAL_ROWS),
        (HEADER.format(forms="nplurals=2; plural=(n != 1);;") + PLURAL, PLURAL_ROWS),
        (HEADER.format(forms="plural=(n != 1); nplurals=2") + PLURAL, PLURAL_ROWS),
        # CR LF line ends read as LF ends.
        ((HEADER.format(forms="nplurals=2; plural=n != 1;") + PLURAL).replace("\n", "\r\n"), PLURAL_ROWS),
        # Entries with no blank line between them: each msgid after a translation is an entry.
        (
            HEADER.format(forms="nplurals=2; plural=(n != 1);") + 'msgid "a"\nmsgstr "x"\n#, fuzzy\n'
            'msgctxt "c"\nmsgid "b"\nmsgstr "y"\n' + PLURAL,
            [("a", "a", "x", "translated", None), ("po-1", "b", "y", "draft", None)] + PLURAL_ROWS,
        ),
        # An empty msgid_plural: one unit, whose translation is the first form, as gettext's is.
        (
            'msgid "file"\nmsgid_plural ""\nmsgstr[0] "Datei"\nmsgstr[1] "Dateien"\n\n'
            '#, fuzzy\nmsgid "dir"\nmsgid_plural ""\nmsgstr[1] "Ordner"\nmsgstr[0] "Ordner"\n\n'
            'msgid "disk"\nmsgid_plural ""\nmsgstr[1] "Platten"\n',
            [("file", "file", "Datei", "translated", None), ("dir", "dir", "Ordner", "draft", None),
             ("disk", "disk", None, "new", None)],
        ),
    ],
    ids=["literals-on-one-line", "byte-escapes", "plural-unterminated", "plural-then-text",
         "plural-then-semicolon", "nplurals-last", "crlf", "no-blank-lines", "empty-plural-msgid"],
)
def test_files_read_as_gettext_reads_them(tmp_path, content, rows):
    assert same_on_every_road(write(tmp_path, content)) == rows


@pytest.mark.parametrize(
    ("content", "error"),
    [
        (
            'msgid ""\rmsgstr ""\r"Language: de\\n"\r\rmsgid "a"\rmsgstr "b"\r',
            "PO file has a carriage return without a line feed at line 1 of PATH; "
            "only LF and CR LF line ends are read",
        ),
        (
            'msgid "a"\r\nmsgstr "b"\r\n\r\nmsgid "c"\rmsgstr "d"\n',
            "PO file has a carriage return without a line feed at line 4 of PATH; "
            "only LF and CR LF line ends are read",
        ),
        (
            b'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=ISO-8859-1\\n"\n\n'
            b'msgid "a"\nmsgstr "\xe4"\n',
            "PO file is not valid UTF-8 at line 6 of PATH (its header declares charset=ISO-8859-1); "
            "only UTF-8 PO files are read",
        ),
        ('msgid "a"\nmsgstr "\\303"\n', "PO string escapes make invalid UTF-8 at line 2 of PATH"),
        ('msgid "a"\nmsgstr "b"\n\nmsgid "c"\nmsgstr "d" x\n', "Invalid PO string literal: '\"d\" x' at line 5 of PATH"),
        ('msgid "a"\n"b"\n\nmsgid "c"\n msgstr "d"\n', "Unsupported PO syntax: ' msgstr \"d\"' at line 5 of PATH"),
        # A header without a plural expression keeps the engine's own error.
        (
            HEADER.format(forms="nplurals=2;") + PLURAL,
            "Plural-Forms must contain nplurals and a terminated plural expression",
        ),
    ],
    ids=["cr-only", "cr-among-crlf", "latin-1", "escaped-bytes", "invalid-literal", "unsupported-syntax",
         "no-plural-expression"],
)
def test_faults_are_refused_alike_on_every_road(tmp_path, content, error):
    path = write(tmp_path, content)
    kind, message = same_on_every_road(path)
    assert kind in ("ValueError", "GettextPluralError")
    assert message.replace(path, "PATH") == error
