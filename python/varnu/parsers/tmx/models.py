"""The TMX header record and the parse modes of the TMX reader."""

import dataclasses

from varnu._typecheck import check_dict, check_str
from varnu.compat import StrEnum

__all__ = ["HeaderData", "TmxParseMode"]


class TmxParseMode(StrEnum):
    """How much of each TMX unit is read."""

    FULL = "full"
    TEXT = "text"
    TEXT_WITH_STATUS = "text_status"


@dataclasses.dataclass(slots=True, kw_only=True)
class HeaderData:
    """What a TMX `header` element says about its document."""

    origin: str
    timestamp: str
    srclang: str
    tgtlang: str
    extensions: dict

    def __post_init__(self):
        check_str(self.origin)
        check_str(self.timestamp)
        check_str(self.srclang)
        check_str(self.tgtlang)
        check_dict(self.extensions)
