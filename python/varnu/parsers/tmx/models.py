"""The TMX header record and the parse modes of the TMX reader."""

import reprlib
from operator import attrgetter

from varnu._records import Declared, MISSING, lazy_field_table
from varnu._typecheck import check_dict, check_str
from varnu.compat import StrEnum

__all__ = ["HeaderData", "TmxParseMode"]


class TmxParseMode(StrEnum):
    """How much of each TMX unit is read."""

    FULL = "full"
    TEXT = "text"
    TEXT_WITH_STATUS = "text_status"


class HeaderData:
    """What a TMX `header` element says about its document."""

    __slots__ = ("origin", "timestamp", "srclang", "tgtlang", "extensions")
    __match_args__ = ()

    origin: str
    timestamp: str
    srclang: str
    tgtlang: str
    extensions: dict

    def __init__(self, *, origin: str, timestamp: str, srclang: str, tgtlang: str,
                 extensions: dict) -> None:
        self.origin = origin
        self.timestamp = timestamp
        self.srclang = srclang
        self.tgtlang = tgtlang
        self.extensions = extensions
        check_str(origin)
        check_str(timestamp)
        check_str(srclang)
        check_str(tgtlang)
        check_dict(extensions)

    @reprlib.recursive_repr()
    def __repr__(self):
        return "%s(origin=%r, timestamp=%r, srclang=%r, tgtlang=%r, extensions=%r)" % (
            (type(self).__qualname__,) + _values(self)
        )

    def __eq__(self, other):
        if other.__class__ is self.__class__:
            return _values(self) == _values(other)
        return NotImplemented

    __hash__ = None


_values = attrgetter(*HeaderData.__slots__)

# A keyword-only slotted dataclass to the host's dataclass functions.
lazy_field_table(
    HeaderData,
    tuple(Declared(MISSING, MISSING, {}, name, annotation)
          for name, annotation in HeaderData.__annotations__.items()),
    slots=True, kw_only=True,
)
