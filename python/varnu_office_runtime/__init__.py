"""The Office runtime package: the worker executable `varnu-office` in `bin` and its description
in "runtime.json", both placed by the build after the worker is linked."""

import os
from pathlib import Path

__all__ = ["executable_path"]


def _executable_name():
    return "varnu-office.exe" if os.name == "nt" else "varnu-office"


def executable_path():
    # Installed as plain files, so the path stays valid after the call; it need not exist.
    return Path(__file__).resolve().parent / "bin" / _executable_name()
