"""The format readers, their extraction framework and the native interchange bridge."""

# Public names of the readers, loaded on first access (the readers need lxml and the native
# library, which importing the package does not).
_LAZY = {"TmxParallelOptions": "varnu.parsers.tmx.parallel"}


def __getattr__(name):
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError("module %r has no attribute %r" % (__name__, name))
    import importlib

    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value
