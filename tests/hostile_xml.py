"""Shared harness for hostile XML given to an interchange format's two roads (its extractor and
the whole-document materialiser), each read in a child process so a crash shows as a failure."""

import json
import subprocess
import sys

import paths

HEAD = '<?xml version="1.0" encoding="UTF-8"?>\n'

# Reads the file both ways in a fresh interpreter and prints what happened as JSON.
_CHILD = """
import json, sys
sys.path.insert(0, sys.argv[1])
from varnu._interchange_native import materialize_interchange
{import_line}
results = []
for road in ("extractor", "whole"):
    try:
        if road == "extractor":
            units = [u.source for _, u in {extract}]
        else:
            units = [u.source for u in materialize_interchange(sys.argv[2], "{format}", None, None, None, "full").data.values()]
        results.append(["ok", units])
    except Exception as error:
        results.append([type(error).__name__, str(error)])
print(json.dumps(results))
"""


def laughs():
    """Nested entity declarations that expand to a billion characters if substituted."""
    return '<!ENTITY a "aaaaaaaaaa">' + "".join(
        f'<!ENTITY {n} "{("&" + p + ";") * 10}">' for p, n in zip("abcdefg", "bcdefgh")
    )


def child_reader(format_name, import_line, extract):
    """A function reading a path through both roads of a format in a child process."""
    code = _CHILD.format(import_line=import_line, extract=extract, format=format_name)

    def run_child(path):
        result = subprocess.run(
            [sys.executable, "-c", code, str(paths.PYTHON_DIR), str(path)],
            capture_output=True, text=True, timeout=120,
        )
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout)

    return run_child


def assert_refused_naming_the_file(run_child, path, text):
    """Writes a hostile file beside a secret and checks both roads refuse it, naming the file and
    leaking nothing of the secret."""
    path.write_bytes((HEAD + text).encode("utf-8", "surrogateescape"))
    for outcome, detail in run_child(path):
        assert outcome == "ValueError", (outcome, detail)
        assert str(path) in detail
        assert "SECRET" not in detail
