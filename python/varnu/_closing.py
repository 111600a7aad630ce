"""Closing what a road opened: the one rule for an iterator that may or may not be closable."""


def close_items(items):
    """Close ``items`` where it can be closed (a generator, a reader's iterator); an object
    without a ``close`` operation, or whose ``close`` is None, is left as it is. The errors of
    its ``close`` propagate."""
    close = getattr(items, "close", None)
    if close is not None:
        close()
