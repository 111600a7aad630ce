"""Hostile PO input, each read in a child process so that a crash or a hang fails the test
instead of the run; and a reader entered a second time while it is busy."""

import subprocess
import sys
import textwrap

import pytest

from paths import PYTHON_DIR

# Each script writes its file and prints what the read gave; the units are counted as they come.
CASES = {
    # One huge token: a block of 16 lines of 1 MiB each, right at the raw-input limit.
    "huge-entry": (
        """
        line = b'"' + b"x" * (1048576 - 3) + b'"\\n'
        data = b'msgid "' + b"x" * (1048576 - 9) + b'"\\n' + line * 15
        """,
        "1",
    ),
    # Many tiny entries that all prefer the same id, past the registry's move to disk.
    "same-id": ("data = b'msgid \"a\"\\n\\n' * 20000", "20000"),
    # One entry with 20,000 plural forms, gaps and repeats included.
    "many-forms": (
        """
        data = b'msgid "a"\\nmsgid_plural "b"\\n' + b"".join(
            b'msgstr[%d] "t"\\n' % (i * 3 % 40000) for i in range(20000))
        """,
        "20000",
    ),
    # Large texts shared by many forms: each form's unit refers to the entry's texts, so the
    # entry costs its size once, not once per form.
    "shared-texts": (
        """
        big = b'"' + b"x" * (1048576 - 20) + b'"\\n'
        data = (b'msgctxt "c"\\nmsgid ' + big + big * 2 + b"msgid_plural " + big + big * 2
                + b"".join(b'msgstr[%d] "t"\\n' % i for i in range(60000)))
        """,
        "60000",
    ),
    # Every repeated field filled up to its limit in one block.
    "many-flags": (
        """
        data = (b"#, " + b",".join([b"f"] * 65536) + b"\\n#: " + b" ".join([b"a:1"] * 65536)
                + b'\\nmsgid "a"\\n')
        """,
        "1",
    ),
    # Truncated in the middle of a literal and of a UTF-8 sequence.
    "truncated": ("data = 'msgid \"é'.encode()[:-1]", "ValueError"),
    "unterminated": ("data = b'msgid \"a\\n'", "ValueError"),
    # Escaped bytes of a surrogate, which UTF-8 cannot hold, and of the last code point.
    "surrogates": ("data = b'msgid \"\\\\355\\\\240\\\\200\"\\nmsgstr \"\\\\xdc00\"\\n'", "ValueError"),
    "last-code-point": ("data = b'msgid \"\\\\xf4\\\\x8f\\\\xbf\\\\xbf\"\\n'", "1"),
    # CR line ends that would make one entry of everything.
    "cr-line-ends": ("data = b'msgid \"a\"\\rmsgstr \"b\"\\r\\r' * 100000", "ValueError"),
}

SCRIPT = """
import sys, tempfile, os
sys.path.insert(0, {python_dir!r})
{prepare}
path = os.path.join(tempfile.mkdtemp(), "in.po")
with open(path, "wb") as out:
    out.write(data)
from varnu.parsers.po import PoExtractor
from varnu._interchange_native import materialize_po
try:
    n = sum(1 for _ in PoExtractor(path)._extract())
    assert len(materialize_po(path, None, None, "auto").data) == n
    print(n)
except ValueError as error:
    print(type(error).__name__)
"""


@pytest.mark.parametrize("name", sorted(CASES))
def test_hostile_input_neither_crashes_nor_hangs(name):
    prepare, expected = CASES[name]
    script = SCRIPT.format(python_dir=str(PYTHON_DIR), prepare=textwrap.dedent(prepare))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == expected


def test_a_busy_reader_refuses_a_second_caller(tmp_path):
    from varnu._interchange_native import PoReader
    from varnu.parsers.po import PoExtractor

    path = tmp_path / "in.po"
    path.write_text('msgid ""\nmsgstr "Plural-Forms: nplurals=2; plural=n!=1;\\n"\n\n'
                    'msgid "a"\nmsgid_plural "b"\nmsgstr[0] "x"\n')
    seen = []

    class Reentrant(PoExtractor):
        __slots__ = ()

        def _category_from_index(self, index):
            # Called while the reader is building its batch: the reader is busy.
            with pytest.raises(RuntimeError, match="in use by another thread"):
                reader.read_batch(1)
            seen.append(index)
            return None

    host = Reentrant(str(path), "", "de")
    reader = PoReader(str(path), None, None, "auto", host=host)
    assert [unit_id for unit_id, _ in reader.read_batch()] == ["a"]
    assert seen == [0]
    reader.close()
