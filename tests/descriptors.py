"""How many of this process's open file descriptors point at a file (Linux), for tests that a
reader closes what it opened."""

import os


def open_descriptors(path):
    real = os.path.realpath(path)
    found = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            found += os.path.realpath("/proc/self/fd/" + fd) == real
        except OSError:  # the listing's own descriptor is gone by now
            pass
    return found
