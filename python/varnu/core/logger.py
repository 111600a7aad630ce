"""The package logger: configured once, only when the application has not set up logging."""

import logging
import sys
import time

from varnu._typecheck import check_str

_FORMAT = "%(asctime)s - %(name)s - %(levelname)s - %(message)s"
_DATE_FORMAT = "%Y-%m-%dT%H:%M:%SZ"


class _UTCFormatter(logging.Formatter):
    # Time stamps end in "Z", so they must be UTC whatever the machine's zone.
    converter = time.gmtime


def setup_logger(name="varnu"):
    check_str(name)
    log = logging.getLogger(name)
    if log.hasHandlers():
        return log
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(_UTCFormatter(_FORMAT, _DATE_FORMAT))
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    log.propagate = False
    return log


logger = setup_logger()
