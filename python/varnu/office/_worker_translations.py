"""The translations of a reinsertion on their way to the worker: the request's limits on each,
and the batches that carry several to a frame."""

from varnu._typecheck import qualified_name, type_error
from varnu.data.structure import Data
from varnu.office.errors import OfficeReinsertionError
from varnu.office.protocol import FrameType, _frame_header, _framed


def _validate_translation_limits(options):
    for name in ("max_text_unit_chars", "max_translation_units", "max_translation_bytes"):
        if getattr(options, name) < 1:
            raise OfficeReinsertionError("%s must be at least 1" % name)


def _chosen_translation(data, target_locale):
    """The text a unit carries as its translation for `target_locale`; none means no translation."""
    if type(target_locale) is str and target_locale and target_locale in data.targets:
        return data.targets[target_locale].text
    return data.target


def _translation_text(data, target_locale):
    text = _chosen_translation(data, target_locale)
    return text if text else ""


def _check_item(item):
    """A document's (unit id, Data) pair, refused when it is anything else."""
    if type(item) is not tuple or len(item) != 2 or type(item[0]) is not str or not isinstance(item[1], Data):
        raise type_error("tuple[str, varnu.data.structure.Data]", item)
    return item


def _translation_size(unit_id, source, target):
    return len(unit_id.encode("utf-8")) + len(source.encode("utf-8")) + len(target.encode("utf-8"))


def _checked_translation(number, pair, size, target_locale, options):
    """The unit id and unit of the ``number``-th translation, held to the request's limits, and
    the byte count with it."""
    if type(pair) is not tuple or len(pair) != 2 or not isinstance(pair[0], str) \
            or not isinstance(pair[1], Data):
        raise type_error("tuple[str, %s]" % qualified_name(Data), pair)
    unit_id, data = pair
    if number > options.max_translation_units:
        raise OfficeReinsertionError(
            "Office translations exceed max_translation_units (%d)" % options.max_translation_units)
    text = _translation_text(data, target_locale)
    if len(text) > options.max_text_unit_chars:
        raise OfficeReinsertionError("Office translation exceeds max_text_unit_chars")
    size += _translation_size(unit_id, data.source, text)
    if size > options.max_translation_bytes:
        raise OfficeReinsertionError(
            "Office translations exceed max_translation_bytes (%d)" % options.max_translation_bytes)
    return unit_id, data, size


_NATIVE_LIMIT = (1 << 64) - 1


def _send_translations(session, request_id, frame_of, items, target_locale, options, cancellation,
                       skip_untranslated, end):
    """The translations to the worker through the write frame's loop, the event asked before
    each batch (or each unit, to a worker that takes one a frame) and after the last: in
    TRANSLATION_BATCH frames where the session offers them, else one TRANSLATION_UNIT frame
    each; then ``end()`` (the TRANSLATION_END frame). The request's output is the session's,
    which drops it on any way out. With ``skip_untranslated``, the pairs are a document's, and
    those without a translation for `target_locale` are left out uncounted."""
    from varnu import _native
    # Here, not at the top: importing the Office package loads none of the exporters.
    from varnu.exporters._write import NativeWriter, no_abort, run_writer

    if not session.translation_batches:
        write = _unit_sender(session, frame_of, target_locale, options, cancellation, skip_untranslated)
        run_writer(NativeWriter(write=write, finish=end, abort=no_abort), items, cancellation)
        return
    batch = _TranslationBatch(session, request_id, options.max_frame_bytes, cancellation)

    def finish():
        batch.flush()
        end()

    write_batch = _batch_encoder(batch, frame_of, target_locale, options, cancellation, skip_untranslated)
    run_writer(NativeWriter(write_batch=write_batch, finish=finish, abort=no_abort), items, cancellation,
               _native.office_batch_units)


def _unit_sender(session, frame_of, target_locale, options, cancellation, skip_untranslated):
    """The ``write`` of a worker that takes one translation a frame."""
    number = size = 0

    def write(pair):
        nonlocal number, size
        if skip_untranslated and _chosen_translation(_check_item(pair)[1], target_locale) is None:
            return
        number += 1
        unit_id, data, size = _checked_translation(number, pair, size, target_locale, options)
        session.write_encoded(frame_of, unit_id, data, cancellation=cancellation)

    return write


def _batch_encoder(batch, frame_of, target_locale, options, cancellation, skip_untranslated):
    """The ``write_batch`` of a worker that takes TRANSLATION_BATCH frames: a batch's worth of
    pairs is checked and encoded natively; a pair the native pass leaves (a fault, or values
    only the host encodes) goes through `_checked_translation`, which raises what it raises,
    and the pairs after it are encoded natively again."""
    from varnu import _native

    encode = _native.office_translation_payloads
    limits = tuple(min(getattr(options, name), _NATIVE_LIMIT) for name in (
        "max_translation_units", "max_text_unit_chars", "max_translation_bytes", "max_frame_bytes"))
    counts = [0, 0]

    def write_batch(chunk):
        pairs = chunk
        units, size = counts
        while pairs:
            payloads, units, size, stop = encode(pairs, target_locale, units, size, *limits, skip_untranslated)
            batch.extend(payloads)
            if stop is None:
                break
            pair = pairs[stop]
            pairs = pairs[stop + 1:]
            if skip_untranslated and _chosen_translation(_check_item(pair)[1], target_locale) is None:
                continue
            units += 1
            unit_id, data, size = _checked_translation(units, pair, size, target_locale, options)
            batch.add(frame_of.payload(unit_id, data))
            if pairs and cancellation is not None and cancellation.is_set():
                # The rest of the batch is never encoded: the loop sees the event.
                return len(chunk) - len(pairs)
        counts[:] = units, size
        return len(chunk)

    return write_batch


class _TranslationBatch:
    """The translations of one request on their way to the worker, several payloads to a
    TRANSLATION_BATCH frame within the frame limit; a payload that fits no batch goes alone, as
    a TRANSLATION_UNIT frame."""

    __slots__ = ("_session", "_header", "_request_id", "_limit", "_cancellation", "_payloads", "_bytes",
                 "_units", "_head", "_tail")

    def __init__(self, session, request_id, max_frame_bytes, cancellation):
        from varnu import _native

        self._session = session
        self._request_id = request_id
        self._cancellation = cancellation
        self._limit = min(max_frame_bytes, _native.office_batch_bytes)
        self._units = _native.office_batch_units
        self._head = _native.office_batch_head
        self._tail = _native.office_batch_tail
        self._payloads = []
        # The batch payload's size so far: head, tail and the commas between its payloads.
        self._bytes = len(self._head) + len(self._tail) - 1

    def add(self, payload):
        grown = self._bytes + 1 + len(payload)
        if self._payloads and (len(self._payloads) == self._units or grown > self._limit):
            self.flush()
            grown = self._bytes + 1 + len(payload)
        if grown > self._limit:
            self._session.write_encoded(_framed, FrameType.TRANSLATION_UNIT, self._request_id, payload,
                                        cancellation=self._cancellation)
            return
        self._payloads.append(payload)
        self._bytes = grown

    def extend(self, payloads):
        size = len(payloads) + sum(map(len, payloads))
        for _ in range(2):
            if len(self._payloads) + len(payloads) <= self._units and self._bytes + size <= self._limit:
                self._payloads.extend(payloads)
                self._bytes += size
                return
            # A batch is never left part full for this: the payloads start a new one.
            self.flush()
        for payload in payloads:
            self.add(payload)

    def flush(self):
        payloads = self._payloads
        if not payloads:
            return
        # The frame in one piece, copied once: its header and the batch's head go before the
        # first payload, the tail after the last.
        payloads[0] = b"".join((_frame_header(FrameType.TRANSLATION_BATCH, self._request_id, self._bytes),
                                self._head, payloads[0]))
        payloads[-1] += self._tail
        self._payloads = []
        self._bytes = len(self._head) + len(self._tail) - 1
        self._session.write_encoded(_as_is, b",".join(payloads), cancellation=self._cancellation)


def _as_is(frame):
    return frame
