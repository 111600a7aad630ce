"""Decoding faults of text files, located: which file, which line.

The readers that decode in C++ name the file and line themselves; this does the same for the
files Python decodes, in the same words: the host's UnicodeDecodeError (a value error) whose
reason ends with " (<kind> file '<name>', line <n>)".
"""

import codecs

_CHUNK = 1 << 16


def located_decode_error(path, kind):
    """The decoding error at the first bytes of ``path`` that are not UTF-8, with file and line.

    Called once a read has already failed, so it reads the file again, in bounded chunks; a
    file that decodes after all (changed meanwhile) gives None.
    """
    decoder = codecs.getincrementaldecoder("utf-8-sig")()
    lines = 0
    with open(path, "rb") as handle:
        while True:
            chunk = handle.read(_CHUNK)
            try:
                lines += decoder.decode(chunk, final=not chunk).count("\n")
            except UnicodeDecodeError as error:
                # The decoder's input is its held partial sequence (never a line feed) plus the chunk.
                line = lines + error.object[:error.start].count(b"\n") + 1
                return UnicodeDecodeError(error.encoding, error.object, error.start, error.end,
                                          f"{error.reason} ({kind} file {str(path)!r}, line {line})")
            if not chunk:
                return None
