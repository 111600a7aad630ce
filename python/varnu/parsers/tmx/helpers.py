"""The inline-code type of each TMX inline element."""

from types import MappingProxyType

from varnu.data.tag_types import TieType

__all__ = ["TMX_TAG_MAP"]

TMX_TAG_MAP = MappingProxyType(
    {
        "bpt": TieType.CUSTOM_OPEN,
        "ept": TieType.CUSTOM_CLOSE,
        "ph": TieType.CUSTOM_STANDALONE,
        "it": TieType.CUSTOM_STANDALONE,
        "ut": TieType.CUSTOM_STANDALONE,
        "x": TieType.CUSTOM_STANDALONE,
    }
)
