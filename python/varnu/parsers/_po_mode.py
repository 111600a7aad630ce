"""The modes of the PO reader, apart from the reader itself.

The read faces name the modes in their signatures and checks; keeping the enumeration here lets
them load without the reader, which a program loads only when it reads a PO file.
"""

from varnu.compat import StrEnum


class PoImportMode(StrEnum):
    # The reader's module is the enumeration's home: its name in messages and the place
    # pickles look it up.
    __module__ = "varnu.parsers.po.extraction"

    AUTO = "auto"
    GETTEXT = "gettext"
    MSGID_AS_SOURCE = "msgid_as_source"
    SOURCE = "source"
    TARGET_AS_SOURCE = "target_as_source"
    MSGID_AS_ID = "msgid_as_id"
