"""The one poller of the native loops: a loop asks the export's event as the Python side's check
asks it, and stops with the same exception that check raises, with or without the GIL."""

import os
import threading

import pytest

from varnu import _native
from varnu.data.structure import Data
from varnu.io.atomic import raise_if_cancelled


class Answering:
    """An event whose ``is_set`` gives ``answer``."""

    def __init__(self, answer):
        self._answer = answer

    def is_set(self):
        return self._answer


def set_event():
    event = threading.Event()
    event.set()
    return event


def spooled(tmp_path, nested):
    spool = _native.JsonExportSpool(nested=nested, target_locales=["de"])
    assert spool.add_units([("a", Data("A", "Ä")), ("b", Data("B", "Ö"))], None) == 2
    spool.finish()
    return spool


def spool_write(tmp_path, event, nested):
    spool = spooled(tmp_path, nested)
    descriptor = os.open(tmp_path / "out.json", os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        spool.write(descriptor, nested=nested, locale=0, cancellation=event)
    finally:
        os.close(descriptor)
        spool.close()


def flat_units(tmp_path, event):
    descriptor = os.open(tmp_path / "out.json", os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        writer = _native.JsonFlatWriter(descriptor)
        if writer.units([("a", Data("A", "Ä"))], "de", event) < 1:
            raise_if_cancelled(event)
        writer.abort()
    finally:
        os.close(descriptor)


def spool_units(tmp_path, event):
    spool = _native.JsonExportSpool(nested=False, target_locales=["de"])
    try:
        if spool.add_units([("a", Data("A", "Ä"))], event) < 1:
            raise_if_cancelled(event)
    finally:
        spool.close()


# A pass without the GIL (the spool's writes) and loops that hold it (a batch of units).
LOOPS = {
    "flat spool write": lambda tmp_path, event: spool_write(tmp_path, event, False),
    "nested spool write": lambda tmp_path, event: spool_write(tmp_path, event, True),
    "flat units": flat_units,
    "spooled units": spool_units,
}


def the_checks_error(event):
    with pytest.raises(BaseException) as raised:
        raise_if_cancelled(event)
    return type(raised.value), str(raised.value)


@pytest.mark.parametrize(
    "event",
    [set_event(), Answering(True), Answering(1), Answering(0), Answering("yes"), Answering(None)],
    ids=["set", "True", "1", "0", "str", "None"],
)
@pytest.mark.parametrize("loop", sorted(LOOPS))
def test_a_loop_stops_with_the_error_the_python_check_raises(tmp_path, loop, event):
    expected = the_checks_error(event)
    with pytest.raises(BaseException) as raised:
        LOOPS[loop](tmp_path, event)
    assert (type(raised.value), str(raised.value)) == expected


@pytest.mark.parametrize("event", [None, threading.Event(), Answering(False)], ids=["none", "clear", "False"])
@pytest.mark.parametrize("loop", sorted(LOOPS))
def test_a_loop_whose_event_is_not_set_runs_to_the_end(tmp_path, loop, event):
    LOOPS[loop](tmp_path, event)

