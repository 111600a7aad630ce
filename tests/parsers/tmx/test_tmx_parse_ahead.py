"""Where the process may run on more than one processor, the TMX reader parses on a thread of its
own, ahead of the units being made; on one, in the reading thread. Both read alike: the same
units in the same order, the same progress, the same error with the same message and line, and
a read stopped between batches stops the same. Each reading runs in a child process with its
processors set."""

import json
import os
import subprocess
import sys

import paths
import pytest
from test_tmx_hostile import hostile_files
from test_tmx_reading import HEADER, ROADS, tmx

# Reads each file three ways and prints what happened: the streaming extractor, the whole
# document with its progress, and the whole document stopped by its progress after two batches.
_CHILD = r"""
import json, os, sys
processors = json.loads(sys.argv[2])
if processors:
    os.sched_setaffinity(0, processors)
sys.path.insert(0, sys.argv[1])
from varnu._interchange_native import materialize_interchange
from varnu.parsers.tmx.extraction import TmxExtractor

class Stop(Exception):
    pass

def outcome(read):
    try:
        return ["ok", read()]
    except Exception as error:
        return [type(error).__name__, str(error)]

def whole(path, stop_after=None):
    seen = []
    def progress(count):
        seen.append(count)
        if len(seen) == stop_after:
            raise Stop
    result = outcome(lambda: repr(materialize_interchange(path, "tmx", None, None, None, "full", progress=progress)))
    return [seen, result]

results = []
for path in sys.argv[3:]:
    results.append([
        outcome(lambda: repr(list(TmxExtractor(path)._extract()))),
        whole(path),
        whole(path, stop_after=2),
    ])
print(json.dumps(results))
"""


def readings(files, processors):
    result = subprocess.run(
        [sys.executable, "-c", _CHILD, str(paths.PYTHON_DIR), json.dumps(processors), *map(str, files)],
        capture_output=True, text=True, timeout=600,
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def every_feature(copies):
    """Every road's units, again and again under ids of their own, over many blocks of the file."""
    body = "".join(ROADS.values())
    return "".join(body.replace('tuid="', f'tuid="{n}.') for n in range(copies))


def faults():
    many = every_feature(300)
    attributes = "".join(f' a{i}="1"' for i in range(3000))
    return {
        "every feature over many blocks": many,
        "text longer than a block": '<tu tuid="t"><tuv xml:lang="en-US"><seg>' + "x" * 300_000 + "</seg></tuv></tu>" + many,
        "mismatched end late": many + "<tu tuid='bad'><tuv></tu>",
        "entity reference late": many + '<tu tuid="e"><tuv xml:lang="en-US"><seg>&nope;</seg></tuv></tu>',
        "nesting too deep late": many + '<tu tuid="d"><tuv xml:lang="en-US"><seg>' + "<hi>" * 300,
        "invalid UTF-8 late": many + '<tu tuid="u"><tuv xml:lang="en-US"><seg>\udcc3(</seg></tuv></tu>',
        "start tag over the limits late": many + '<tu tuid="a"' + attributes + "/>",
        "truncated": many[: len(many) * 2 // 3],
    }


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one processor: the reader always parses itself")
def test_parsing_ahead_reads_as_parsing_in_the_reading_thread(tmp_path):
    files = []
    for n, body in enumerate([*ROADS.values(), *faults().values()]):
        path = tmp_path / f"{n}.tmx"
        path.write_bytes(
            f'<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4">{HEADER}<body>{body}</body></tmx>'.encode(
                "utf-8", "surrogateescape"
            )
        )
        files.append(path)
    secret = tmp_path / "secret.txt"
    secret.write_text("TOP SECRET")
    for n, text in enumerate(hostile_files(secret.as_uri()).values()):
        path = tmp_path / f"hostile{n}.tmx"
        path.write_bytes(text.encode("utf-8", "surrogateescape"))
        files.append(path)
    names = [*ROADS, *faults(), *hostile_files("x")]
    one = readings(files, [min(os.sched_getaffinity(0))])
    several = readings(files, [])
    for name, alone, ahead in zip(names, one, several):
        assert alone == ahead, name
    # The faults were met where they lie: after units of earlier batches, not at once.
    stopped = dict(zip(names, several))
    assert stopped["mismatched end late"][1][0] != [] and "mismatch" in stopped["mismatched end late"][1][1][1]
    assert stopped["every feature over many blocks"][2][1][0] == "Stop"
