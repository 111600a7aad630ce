"""A whole TMX read takes the fresh memory of its records from arenas a thread of its own made
ready; however the read ends, the host's allocator is back after it, and a child forked
meanwhile has the host's allocator from the start."""

import os
import subprocess
import sys
import threading

import pytest

import varnu.parse
from varnu._interchange_native import _arena_ahead
from varnu.parsers.interchange import try_native_materialize
from test_tmx_stream_projection import tmx, tu

COUNT = 20_000


def body(count):
    return "".join(
        tu(f"u{n}", ("en-US", f"Open %s from folder {n}"), ("de-DE", f"%s aus Ordner {n} öffnen"))
        for n in range(count))


@pytest.fixture(scope="module")
def path(tmp_path_factory):
    return tmx(tmp_path_factory.mktemp("arenas"), body(COUNT))


def test_a_whole_read_takes_arenas_made_ahead(path):
    # In a fresh interpreter, where the read's records need arenas of their own: a long-lived
    # one may have room enough in the arenas it has.
    script = (f"import varnu.parse\nfrom varnu._interchange_native import _arena_ahead\n"
              f"document = varnu.parse.tmx({path!r}, progress=False)\n"
              f"print(len(document.data), *_arena_ahead())")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True)
    count, active, taken = out.stdout.split()
    assert (int(count), active) == (COUNT, "False") and int(taken) > 0
    document = varnu.parse.tmx(path, progress=False)
    assert len(document.data) == COUNT and not _arena_ahead()[0]
    unit = document.data[f"u{COUNT - 1}"]
    assert unit.source == f"Open %s from folder {COUNT - 1}"
    assert unit.targets["de-DE"].text == f"%s aus Ordner {COUNT - 1} öffnen"


def test_a_read_that_fails_gives_the_allocator_back(tmp_path):
    broken = tmp_path / "broken.tmx"
    broken.write_text(open(tmx(tmp_path, body(COUNT))).read().replace(f'tuid="u{COUNT - 2}"', "tuid=oops"))
    with pytest.raises(Exception):
        varnu.parse.tmx(str(broken), progress=False)
    assert not _arena_ahead()[0]

    # A callback that raises in the middle of the read, too.
    def stop(count):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        try_native_materialize(str(tmx(tmp_path, body(COUNT))), "tmx", progress=stop)
    assert not _arena_ahead()[0]


def test_reads_in_several_threads_at_once(path):
    results, errors = {}, []

    def read(n):
        try:
            results[n] = varnu.parse.tmx(path, progress=False)
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=read, args=(n,)) for n in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors and not _arena_ahead()[0]
    assert results[0].data == results[1].data == results[2].data


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_child_forked_during_a_read_has_the_hosts_allocator(path):
    forked = []

    def progress(count):
        if forked:
            return
        pid = os.fork()
        if pid == 0:
            # The child allocates plenty while the parent's read is under way, then says whether
            # it saw the arenas made ahead as its own.
            try:
                held = [f"{n} text" for n in range(400_000)]
                os._exit(0 if held and not _arena_ahead()[0] else 3)
            except BaseException:  # noqa: BLE001 - the child must not return into the tests
                os._exit(4)
        forked.append(pid)

    document = try_native_materialize(path, "tmx", progress=progress)
    _, status = os.waitpid(forked[0], 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert len(document.data) == COUNT and not _arena_ahead()[0]
