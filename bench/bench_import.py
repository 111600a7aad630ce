"""Cost of `import varnu` in a fresh interpreter against `import json`."""

import os
import subprocess
import sys

from common import best_of, report

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ENV = {**os.environ, "PYTHONPATH": os.path.join(ROOT, "python")}


def _import(module):
    def run():
        for _ in range(10):
            subprocess.run([sys.executable, "-c", f"import {module}"], env=ENV, check=True)
    return run


if __name__ == "__main__":
    baseline = best_of(_import("json"))
    measured = best_of(_import("varnu"))
    report("import varnu (10 fresh interpreters)", measured, baseline, target=1.2)
