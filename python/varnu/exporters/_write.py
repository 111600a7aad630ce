"""The write frame of the exporters: one run loop over a native writer, and one helper for the
outputs written one file per target locale.

The encoder (a native writer over the temporary file of the atomic output) owns the bytes; the
loop owns the order: the cancellation check before each unit or batch, then the unit, then
``finish`` so that every buffered byte is in the file before the commit, or ``abort`` on any way
out.
"""

from contextlib import nullcontext
from itertools import islice
from pathlib import Path
from typing import NamedTuple

from varnu._closing import close_items
from varnu._typecheck import type_error
from varnu.data._target_rules import TargetSplitLimitError
from varnu.data.structure import BaseStructure, Data
from varnu.io.atomic import atomic_output_path, raise_if_cancelled
from varnu.io.filenames import (
    FILENAME_COLLISION,
    MAX_LOCALE_OUTPUTS,
    TOO_MANY_OUTPUTS,
    LocaleFilenameError,
    locale_output_names,
)

__all__ = [
    "LOCALE_OUTPUTS",
    "LentOutput",
    "LocaleOutputs",
    "NativeWriter",
    "as_path",
    "atomic_bytes",
    "checked_pair",
    "close_items",
    "filled_bytes",
    "filled_output",
    "items_of",
    "no_abort",
    "pulled_units",
    "run_pass",
    "run_passes",
    "run_pull",
    "run_writer",
]

_PAIR = "tuple[str, varnu.data.structure.Data]"


def items_of(document):
    """An iterator over the (unit id, Data) pairs of ``document``: a whole document's units, or a
    streaming document's own iterable."""
    if isinstance(document, BaseStructure):
        return iter(document.data.items())
    return iter(document.items)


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


def filled_output(temporary):
    """What a body of the native library writes into the temporary file ``temporary`` of an atomic
    output: (the path it writes and names in its errors, the output it opens there). For an
    output lent by `LentOutput`, that output's target and its own open stream, so that the file
    is opened once and an error names the file the caller asked for, as on the ordinary road;
    else ``temporary`` itself, opened in place by `filled_bytes`."""
    lent = _LENT.pop(temporary, None)
    if lent is None:
        return temporary, filled_bytes
    stream, target = lent
    # The lender commits (flushes, syncs, closes) the stream.
    return target, lambda _path, _cancellation: nullcontext(stream)


def as_path(filepath):
    """``filepath`` as a `Path`: itself when it is one (a new one would parse it again)."""
    return filepath if isinstance(filepath, Path) else Path(filepath)


# The open streams of atomic outputs lent to the bodies the native library runs on their
# temporary files, with the outputs' targets, by the temporary file's name: each is taken once,
# or handed back unused.
_LENT = {}


class LentOutput:
    """While in scope, the stream ``stream`` of an atomic output on ``target`` whose temporary
    file is named ``temporary`` is what `filled_output` gives for that file."""

    __slots__ = ("_temporary",)

    def __init__(self, temporary, stream, target):
        self._temporary = temporary
        _LENT[temporary] = (stream, target)

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc_value, traceback):
        _LENT.pop(self._temporary, None)
        return None


class NativeWriter:
    """A native writer as the run loop sees it, for an engine whose own methods are named or
    shaped otherwise: each field is a callable the loop calls as it stands (no Python call is
    added per unit where the engine's own bound method is given)."""

    __slots__ = ("write", "write_batch", "write_all", "finish", "abort")

    def __init__(self, *, finish, abort, write=None, write_batch=None, write_all=None):
        self.write = write
        self.write_batch = write_batch
        self.write_all = write_all
        self.finish = finish
        self.abort = abort


def run_writer(writer, items, cancellation, batch=0, begin=None):
    """The one write loop: hand the (unit id, unit) pairs of ``items`` to ``writer`` in order,
    checking ``cancellation`` before each unit (or each batch), and once more after the last;
    then ``writer.finish()``, or ``writer.abort()`` on any way out before it.

    ``writer`` has ``write(item)``, or with ``batch`` ``write_batch(list)``, which returns how
    many pairs it took before it saw the event set (a native loop that asks the event itself);
    ``write_all(items)`` where it has one walks the units itself when nothing is to be checked.
    ``begin`` writes what comes before the units (a header), under the same abort.
    """
    try:
        if begin is not None:
            begin()
        if batch:
            write_batch = writer.write_batch
            while True:
                chunk = list(islice(items, batch))
                if not chunk:
                    break
                raise_if_cancelled(cancellation)
                if write_batch(chunk) < len(chunk):
                    raise_if_cancelled(cancellation)
        elif cancellation is None:
            # A blocking export has nothing to check between units: a writer that walks them
            # itself does so without a Python call per unit.
            write_all = getattr(writer, "write_all", None)
            if write_all is not None:
                write_all(items)
            else:
                write = writer.write
                for item in items:
                    write(item)
        else:
            write = writer.write
            for item in items:
                raise_if_cancelled(cancellation)
                write(item)
        raise_if_cancelled(cancellation)
    except BaseException:
        _abort(writer)
        raise
    writer.finish()


def _abort(writer):
    try:
        writer.abort()
    except Exception:  # noqa: BLE001 - the abort's own failure never replaces the outcome
        pass


def no_abort():
    """The abort of an inner loop whose output the enclosing loop or scope owns and drops."""
    return None


class _Passes:
    """An engine that draws its units from its own store, many to a pass, as the run loop sees
    it: both the writer and its items, one item per pass, the items ending after the pass that
    ``step()`` reported as the last."""

    __slots__ = ("_step", "_last")

    def __init__(self, step):
        self._step = step
        self._last = False

    def __iter__(self):
        return self

    def __next__(self):
        if self._last:
            raise StopIteration
        return None

    def write(self, _pass):
        self._last = self._step()

    def finish(self):
        return None

    abort = finish


def run_passes(step, cancellation):
    """The run loop over an engine that walks its own units: ``step()`` writes the next many of
    them and returns true after the last, the event asked before each pass and once after the
    last. The output is the enclosing scope's, which finishes or drops it."""
    passes = _Passes(step)
    run_writer(passes, passes, cancellation)


def run_pull(writer, items, cancellation):
    """The write loop of an engine that asks for the units itself as it walks its original (a
    regeneration decides what to ask for record by record): ``writer.pull(next_unit)`` runs the
    engine, which calls ``next_unit()`` for the next (unit id, unit) pair of ``items``
    (`StopIteration` after the last), the event asked before each unit handed and once after
    the pass; then ``writer.finish()``, or ``writer.abort()`` on any way out before it, as
    `run_writer` does. ``items`` is closed however the run ends."""
    next_unit = pulled_units(items, cancellation)
    try:
        run_pass(lambda: writer.pull(next_unit), writer.finish, writer.abort, cancellation)
    finally:
        close_items(items)


def run_pass(walk, finish, abort, cancellation):
    """The run loop over an engine that takes every unit in one call, ``walk()``, asking the
    event before each unit itself: the event asked before the call and once after it; then
    ``finish()``, or ``abort()`` on any way out before it, as `run_writer` does."""
    run_writer(NativeWriter(write=lambda _pass: walk(), finish=finish, abort=abort), iter(_ONE_PASS), cancellation)


def pulled_units(items, cancellation):
    """The ``next_unit`` of `run_pull`: the next pair of ``items`` each call, ``cancellation``
    asked before each, `StopIteration` after the last."""
    if cancellation is None:
        # Nothing to ask: the sequence's own step, with no call added per unit.
        return items.__next__

    def next_unit():
        raise_if_cancelled(cancellation)
        return next(items)

    return next_unit


# The one item `run_pass` hands `run_writer`: the whole pass of the engine.
_ONE_PASS = (None,)


# Outputs of one file per target locale


class LocaleOutputs(NamedTuple):
    """One format's outputs of one file per target locale: the affixes of the file names and the
    messages a caller sees, each chosen by what failed, never by another error's text."""

    prefix: str
    suffix: str
    single_path: str  # the output path names a file where a folder is needed
    too_many: str  # more target locales than files are made for; %d is the most
    collision: str  # two locales' file names fold to one
    unsafe: str  # no portable file name can be made of a locale; %r is the locale

    def names(self, locales):
        """The file name of each of ``locales`` (a tuple), every one checked."""
        if len(locales) > MAX_LOCALE_OUTPUTS:
            raise ValueError(self.too_many % MAX_LOCALE_OUTPUTS)
        try:
            pairs = locale_output_names(tuple(dict.fromkeys(locales)), prefix=self.prefix, suffix=self.suffix)
        except LocaleFilenameError as error:
            if error.reason == FILENAME_COLLISION:
                message = self.collision
            elif error.reason == TOO_MANY_OUTPUTS:
                message = self.too_many % MAX_LOCALE_OUTPUTS
            else:
                message = self.unsafe % (error.locale,)
            raise ValueError(message) from error
        return dict(pairs)

    def folder(self, path):
        """``path`` as the folder of the files, refused where it names a file."""
        if path.suffix:
            raise ValueError(self.single_path)
        return path

    def write_each(self, path, names, outputs, cancellation, write_one):
        """``write_one(output, file)`` for each (locale, output) pair of ``outputs``, into its
        file under ``path``, the event asked before each."""
        for locale, output in outputs:
            raise_if_cancelled(cancellation)
            write_one(output, path / names[locale])

    def write_split(self, document, path, cancellation, write_one, prepare=None):
        """One file per target locale of ``document`` under the folder ``path``, each written by
        ``write_one(single, file)`` from the document of that locale alone. Every name is checked
        before the folder is made (``prepare`` turns the document into the one split, after that
        check), and again with the locales only the units' targets name before the first file.
        A whole document is split in memory, each locale's units cloned from its prepared units
        as ``write_one`` takes them; a streaming one through a spool on disk."""
        from varnu.data.targets import StreamingTargetSplit, split_target_streams

        self.folder(path)
        self.names(tuple(document.target_locales))
        whole = prepare is not None and type(document) is BaseStructure
        if prepare is not None and not whole:
            document = prepare(document)
        path.mkdir(parents=True, exist_ok=True)
        try:
            if whole:
                split = nullcontext(split_target_streams(document, lambda: prepare(document).items))
            else:
                split = StreamingTargetSplit(document, _cancellation=cancellation)
            with split as localized:
                names = self.names(tuple(localized))
                self.write_each(path, names, localized.items(), cancellation, write_one)
        except TargetSplitLimitError as error:
            raise ValueError(self.too_many % MAX_LOCALE_OUTPUTS) from error


LOCALE_OUTPUTS = {
    "po": LocaleOutputs(
        prefix="",
        suffix=".po",
        single_path="PO export needs a selected target locale for a single .po path",
        too_many="PO export supports at most %d target locales",
        collision="Target locales produce colliding PO output filenames",
        unsafe="Unsafe target locale for PO output filename: %r",
    ),
    "html": LocaleOutputs(
        prefix="index.",
        suffix=".html",
        single_path="HTML export needs a selected target locale for a single output path",
        too_many="HTML export supports at most %d target locales",
        collision="Target locales produce colliding HTML filenames",
        unsafe="Unsafe target locale for HTML filename: %r",
    ),
    "json_i18n": LocaleOutputs(
        prefix="",
        suffix=".json",
        single_path="JSON i18n export needs a target locale or directory output for multi-target documents",
        too_many="JSON i18n export supports at most %d target locales",
        collision="Target locales produce colliding JSON filenames",
        unsafe="Unsafe target locale for JSON filename: %r",
    ),
}
