"""Checks of written PO files by tools that did not write them: gettext's msgfmt and polib."""

import shutil
import subprocess

import polib
import pytest


def gettext_checked(path):
    """``path`` read by polib after msgfmt -c accepted it."""
    if shutil.which("msgfmt") is None:
        pytest.fail("gettext's msgfmt is needed (scripts/deps installs gettext)")
    result = subprocess.run(
        ["msgfmt", "-c", "-o", "/dev/null", str(path)], capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr
    return polib.pofile(str(path))


def fields(entry):
    """What a polib entry holds, in one comparable tuple."""
    return (
        entry.msgctxt,
        entry.msgid,
        entry.msgid_plural,
        entry.msgstr,
        dict(entry.msgstr_plural),
        entry.flags,
        entry.occurrences,
        entry.comment,
        entry.tcomment,
        entry.previous_msgid,
        bool(entry.obsolete),
    )
