import subprocess
import sys

import pytest

from paths import ROOT


def _run(code, tz="UTC"):
    return subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, check=True,
        env={"PYTHONPATH": str(ROOT / "python"), "TZ": tz},
    )


def test_unconfigured_application_gets_one_stdout_handler():
    code = (
        "import logging\n"
        "from varnu.core.logger import logger, setup_logger\n"
        "assert logger.name == 'varnu' and logger.level == logging.INFO and not logger.propagate\n"
        "assert len(logger.handlers) == 1\n"
        "assert setup_logger() is logger and len(logger.handlers) == 1\n"
        "child = setup_logger('varnu.tm')\n"
        "assert child.handlers == [] and child.propagate and child.level == logging.NOTSET\n"
        "logging.basicConfig(level=logging.DEBUG)\n"
        "logger.debug('hidden')\n"
        "logger.info('shown %s', 1)\n"
    )
    result = _run(code)
    assert result.stderr == ""
    lines = result.stdout.splitlines()
    assert len(lines) == 1
    import re
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ - varnu - INFO - shown 1", lines[0])


def test_time_stamp_is_utc_whatever_the_zone():
    code = (
        "from varnu.core.logger import logger\n"
        "record = logger.makeRecord('varnu', 30, 'x.py', 1, 'w', (), None)\n"
        "record.created = 1772356502.75\n"
        "logger.handle(record)\n"
    )
    for tz in ("UTC", "Asia/Kolkata", "America/Los_Angeles"):
        assert _run(code, tz).stdout == "2026-03-01T09:15:02Z - varnu - WARNING - w\n"


def test_application_logging_keeps_control():
    code = (
        "import logging, sys\n"
        "logging.basicConfig(stream=sys.stderr, format='APP %(name)s %(message)s', level=logging.INFO)\n"
        "from varnu.core.logger import logger\n"
        "assert logger.handlers == [] and logger.propagate and logger.level == logging.NOTSET\n"
        "logger.info('hello')\n"
    )
    result = _run(code)
    assert result.stdout == "" and result.stderr == "APP varnu hello\n"


def test_name_must_be_text():
    code = (
        "from varnu.core.logger import setup_logger\n"
        "for bad in (None, 1, b'varnu'):\n"
        "    try:\n"
        "        setup_logger(bad)\n"
        "    except TypeError as e:\n"
        "        print(e)\n"
    )
    assert _run(code).stdout.splitlines() == [
        "str object expected; got None", "str object expected; got int",
        "str object expected; got bytes",
    ]


_TMX = (
    '<tmx version="1.4"><header srclang="en-US" datatype="plaintext"/><body>'
    '<tu tuid="1"><tuv xml:lang="en-US"><seg>Yes</seg></tuv><tuv xml:lang="fr"><seg>Oui</seg></tuv></tu>'
    '<tu tuid="1"><tuv xml:lang="en-US"><seg>No</seg></tuv><tuv xml:lang="fr"><seg>Non</seg></tuv></tu>'
    "</body></tmx>"
)


@pytest.mark.parametrize("read, message", [
    # The reader's own warning and the pipeline's, in a program that set up no logging.
    ("from varnu.parsers.tmx.base import TmxParser\n"
     "TmxParser(PATH, source_language='de')._initialize_from_file()\n",
     "Provided source 'de' mismatches header 'en-US'"),
    ("varnu.parse.tmx(PATH, progress=False)\n",
     "Unit id 1 repeats with a different source; the later unit replaces the earlier"),
])
def test_a_tmx_read_warns_through_the_set_up_package_logger(tmp_path, read, message):
    path = tmp_path / "a.tmx"
    path.write_text(_TMX)
    code = (
        f"import sys, varnu.parse\nPATH = {str(path)!r}\n"
        f"{read}"
        "import logging\n"
        "logger = logging.getLogger('varnu')\n"
        "assert len(logger.handlers) == 1 and not logger.propagate\n"
    )
    result = _run(code)
    assert result.stderr == ""
    import re
    assert re.fullmatch(
        r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ - varnu - WARNING - " + re.escape(message) + "\n", result.stdout
    )
