"""The translation memory for event loops: the asynchronous ``connect`` (its blocking twin,
``connect_sync``, is in ``varnu.database``)."""

from varnu.database import TranslationMemory, connect

__all__ = ["TranslationMemory", "connect"]
