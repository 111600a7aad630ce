"""What an output's commit made durable: the paths of the files and directories synced."""

import os


def synced_paths(monkeypatch):
    """A list that receives the path of every file or directory synced from now on."""
    synced = []
    real = os.fsync

    def fsync(descriptor):
        synced.append(os.readlink("/proc/self/fd/%d" % descriptor))
        return real(descriptor)

    monkeypatch.setattr(os, "fsync", fsync)
    return synced
