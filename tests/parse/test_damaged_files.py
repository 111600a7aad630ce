"""A damaged file makes every reader raise the library's error, never crash the interpreter: each
format's file cut short, replaced by random bytes or with bytes flipped, read in a child process
by the whole read (with and without its progress bar), the stream and the asynchronous read."""

import json
import os
import random
import subprocess
import sys

import pytest
from format_samples import FORMATS

CHILD = r"""
import asyncio, json, sys
import varnu.parse, varnu.parse.async_, varnu.stream

reader, path = sys.argv[1:3]

async def drained():
    async with getattr(varnu.parse.async_, reader)(path) as items:
        return [unit_id async for unit_id, _ in items]

roads = {
    "whole": lambda: getattr(varnu.parse, reader)(path, progress=False),
    "bar": lambda: getattr(varnu.parse, reader)(path),
    "stream": lambda: list(getattr(varnu.stream, reader)(path).items),
    "async": lambda: asyncio.run(drained()),
}
outcomes = {}
for name, read in roads.items():
    try:
        read()
        outcomes[name] = "read"
    except Exception as error:
        outcomes[name] = [cls.__module__ + "." + cls.__qualname__ for cls in type(error).__mro__]
print(json.dumps(outcomes))
"""

LIBRARY_ERRORS = {"builtins.ValueError", "varnu.office.errors.OfficeError"}

# A page is read however broken it is, as browsers read it; every other format refuses random bytes.
LENIENT = {"html"}


def damaged(data, damage):
    rng = random.Random(damage)
    if damage == "cut short":
        return data[: len(data) // 2]
    if damage == "random bytes":
        return bytes(rng.randrange(256) for _ in range(2048))
    return bytes(byte ^ 0xFF if rng.random() < 0.03 else byte for byte in data)


CASES = [pytest.param(name, damage, id="%s-%s" % (name, damage))
         for name, fmt in FORMATS.items() if fmt.options is None
         for damage in ("cut short", "random bytes", "flipped bytes")]


@pytest.mark.parametrize("name, damage", CASES)
def test_a_damaged_file_raises_the_library_error(tmp_path, name, damage):
    fmt = FORMATS[name]
    source = fmt.source(tmp_path)
    path = tmp_path / ("damaged" + source.suffix)
    path.write_bytes(damaged(source.read_bytes(), damage))
    child = subprocess.run([sys.executable, "-c", CHILD, fmt.reader, str(path)], capture_output=True, text=True,
                           env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    outcomes = json.loads(child.stdout.splitlines()[-1])
    for road, outcome in outcomes.items():
        if outcome == "read":
            assert damage != "random bytes" or name in LENIENT, road
        else:
            assert LIBRARY_ERRORS & set(outcome), (road, outcome)
