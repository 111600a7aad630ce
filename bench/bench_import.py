"""Cost of starting a program that uses varnu, in fresh interpreters against `import json`.

- `import varnu` (target <= 1.2);
- `import varnu.parse`, the reading module;
- `import varnu.parse` and a read of a TMX file of a few units: what a read loads on its first
  call (the pipeline's TMX roads, the native interchange library, the TMX reader) counts here,
  the read itself hardly at all.

Each side runs 10 interpreters in turn with the others, best of 5. The children run as a program
using an installed package does: with the package's compiled modules cached.
"""

import os
import subprocess
import sys
import tempfile

from common import best_of_each, report, write_tmx

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENV = {name: value for name, value in os.environ.items() if name != "PYTHONDONTWRITEBYTECODE"}
ENV["PYTHONPATH"] = os.path.join(ROOT, "python")
PROCESSES = 10
UNITS = 20


def _run(code):
    def run():
        for _ in range(PROCESSES):
            subprocess.run([sys.executable, "-c", code], env=ENV, check=True)
    return run


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "few.tmx")
        write_tmx(path, UNITS)
        read = f"import varnu.parse\nassert len(varnu.parse.tmx({path!r}, progress=False).data) == {UNITS}"
        # Once each first, so every child finds the compiled modules in place.
        for code in ("import json", read):
            _run(code)()
        baseline, root, parse, with_read = best_of_each(
            _run("import json"), _run("import varnu"), _run("import varnu.parse"), _run(read)
        )
    report(f"import varnu ({PROCESSES} fresh interpreters)", root, baseline, target=1.2)
    report(f"import varnu.parse ({PROCESSES} fresh interpreters)", parse, baseline)
    report(f"import varnu.parse and a read of {UNITS} TMX units ({PROCESSES} fresh interpreters)",
           with_read, baseline)
