"""Helpers shared by the benchmarks: timing by best of several runs and ratio reporting."""

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def report(figure, measured, baseline, *, unit="s", target=None, higher_is_better=False):
    """Print one figure as a ratio against the baseline measured in the same run."""
    ratio = measured / baseline if baseline else float("inf")
    line = f"{figure}: {measured:.4g}{unit} vs baseline {baseline:.4g}{unit}, ratio {ratio:.3f}"
    if target is not None:
        met = ratio >= target if higher_is_better else ratio <= target
        line += f" (target {'>=' if higher_is_better else '<='} {target}: {'met' if met else 'MISSED'})"
    print(line, flush=True)
    return ratio


def child_peak_kib(code):
    """Peak resident memory (KiB) of a fresh interpreter that runs ``code`` with the package on
    its path."""
    import subprocess

    # VmHWM, not ru_maxrss: the latter survives exec, so a child would inherit this process's peak.
    script = (
        "import sys; sys.path.insert(0, %r)\n%s\n"
        "print(next(l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')))\n"
    ) % (str(Path(__file__).resolve().parent.parent / "python"), code)
    result = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True)
    return int(result.stdout.strip())
