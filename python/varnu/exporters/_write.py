"""The one write loop of the exporters whose native encoder takes units one at a time.

The encoder (a native writer over the temporary file of the atomic output) owns the bytes; the
loop owns the order: the cancellation check before each unit, then the unit, then ``finish`` so
that every buffered byte is in the file before the commit, or ``abort`` on any way out.
"""

from varnu._typecheck import type_error
from varnu.data.structure import Data
from varnu.io.atomic import atomic_output_path, raise_if_cancelled

__all__ = ["atomic_bytes", "checked_pair", "filled_bytes", "write_units"]

_PAIR = "tuple[str, varnu.data.structure.Data]"


def checked_pair(item):
    """``item`` when it is a (unit id, Data) pair, refused with a type error otherwise."""
    if not (type(item) is tuple and len(item) == 2 and isinstance(item[0], str) and isinstance(item[1], Data)):
        raise type_error(_PAIR, item)
    return item


def atomic_bytes(path, cancellation):
    """The ordinary writers' output: a byte stream committed over ``path`` on a clean exit."""
    return atomic_output_path(path, "wb", cancellation=cancellation)


def filled_bytes(path, cancellation):
    """The native library's output: ``path`` is the empty temporary file of an atomic output that
    the caller opened and commits, so it is written in place."""
    # Not truncated on opening: closing a file truncated and rewritten starts its write-back on
    # some file systems, a cost the commit's sync pays once anyway. Unbuffered: the encoders
    # write through the descriptor, and only a closing line feed goes through the stream.
    return open(path, "r+b", buffering=0)


def write_units(writer, items, cancellation):
    """Hand each (unit id, unit) pair of ``items`` to ``writer.write`` (or all of them to
    ``writer.write_all`` where it has one and nothing is to be checked), checking
    ``cancellation`` before each; ``writer.finish()`` at the end, ``writer.abort()`` on failure."""
    write = writer.write
    try:
        if cancellation is None:
            # A blocking export has nothing to check between units: a writer that walks them
            # itself does so without a Python call per unit.
            write_all = getattr(writer, "write_all", None)
            if write_all is not None:
                write_all(items)
            else:
                for item in items:
                    write(item)
        else:
            for item in items:
                raise_if_cancelled(cancellation)
                write(item)
    except BaseException:
        writer.abort()
        raise
    writer.finish()
