"""Real inputs that no one here wrote, found on the machine at test time: the installed gettext
catalogues (turned back into PO text by msgunfmt) and the HTML manuals of the installed packages."""

import glob
import os
import shutil
import subprocess

import pytest

_TOOLS = ("msgunfmt", "msgconv")


def sample_mo_files(count):
    """About ``count`` installed catalogues, spread evenly over the sorted list."""
    files = sorted(glob.glob("/usr/share/locale/*/LC_MESSAGES/*.mo"))
    step = max(1, len(files) // count)
    return files[::step][:count]


def po_text(mo):
    """The PO text of a compiled catalogue, in UTF-8 (older catalogues use other charsets)."""
    if any(shutil.which(tool) is None for tool in _TOOLS):
        pytest.fail("gettext's tools are needed (scripts/deps installs gettext)")
    po = subprocess.run(["msgunfmt", mo], capture_output=True, check=True).stdout
    return subprocess.run(["msgconv", "-t", "UTF-8"], input=po, capture_output=True, check=True).stdout


def sample_html_pages(count):
    """About ``count`` HTML manuals of the installed packages."""
    # Some packages install a directory named like a page (libexpat1-dev's expat.html).
    pages = sorted(p for p in glob.glob("/usr/share/doc/**/*.html", recursive=True) if os.path.isfile(p))
    return pages[:: max(1, len(pages) // count)]
