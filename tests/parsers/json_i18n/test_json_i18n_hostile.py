"""Hostile JSON i18n files: each read to its end in a child process, so a crash or a runaway
shows as the child's failure. Each ends in a clear error or in the units the rules give."""

import os
import subprocess
import sys

import pytest

from paths import PYTHON_DIR

_CHILD = r"""
import json, sys
from varnu.parsers.json_i18n import JsonI18nExtractor
path = sys.argv[1]
with open(path, "wb") as handle:
    handle.write(MAKE())
try:
    units = [(key, data.source[:20]) for key, data in JsonI18nExtractor(path).extract()]
except Exception as exc:
    print("error", type(exc).__name__, str(exc)[:160])
else:
    print("units", json.dumps(units[:5]))
"""


@pytest.mark.parametrize(
    ("make", "expected"),
    [
        # A million nested objects, then a million nested arrays.
        ("lambda: b'{\"a\": ' * 1000000 + b'\"x\"' + b'}' * 1000000",
         "error JSONDecodeError JSON nesting exceeds the 256-level safety limit"),
        ("lambda: b'{\"a\": ' + b'[' * 1000000 + b']' * 1000000 + b'}'",
         "error JSONDecodeError JSON nesting exceeds the 256-level safety limit"),
        # One string over the value limit.
        ("lambda: b'{\"a\": \"' + b'x' * (70 * 1024 * 1024) + b'\"}'",
         "error JSONDecodeError JSON value exceeds the 67108864-byte safety limit"),
        ("lambda: b'{\"a\": \"ok\", \"b\": \"\\xc3\\x28\"}'", "error UnicodeDecodeError 'utf-8' codec can't decode"),
        ("lambda: b'{\"a\": \"x\", \"a\": \"y\", \"a\": {\"b\": \"z\"}, \"a.b\": \"w\"}'",
         'units [["a", "x"], ["a#2", "y"], ["a.b", "z"], ["a.b#2", "w"]]'),
        ("lambda: b'{\"a\": {\"b\": \"x\", \"c\": \"trunc'",
         "error JSONDecodeError Unterminated JSON string at character offset 28"),
        # Many members in one object.
        ("lambda: b'{' + b','.join(b'\"k%d\": \"v\"' % i for i in range(300000)) + b'}'", 'units [["k0", "v"]'),
    ],
)
def test_hostile_file(tmp_path, make, expected):
    done = subprocess.run(
        [sys.executable, "-c", f"MAKE = {make}\n" + _CHILD, str(tmp_path / "hostile.json")],
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, "PYTHONPATH": str(PYTHON_DIR)},
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith(expected), done.stdout
