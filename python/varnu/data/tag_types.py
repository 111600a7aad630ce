"""Inline code types and the tie record that describes one inline code of a tag map."""

from dataclasses import dataclass, field

from varnu._typecheck import (
    check_dict,
    check_exact,
    check_int,
    check_str,
    check_str_or_none,
    qualified_name,
    type_error,
)
from varnu.compat import StrEnum

__all__ = ["TieType", "TieData"]


class TieType(StrEnum):
    """Element name plus role; the role suffix (".open", ".close") is what pairing reads."""

    A_OPEN = "a.open"
    A_CLOSE = "a.close"
    ABBR_OPEN = "abbr.open"
    ABBR_CLOSE = "abbr.close"
    B_OPEN = "b.open"
    B_CLOSE = "b.close"
    BDI_OPEN = "bdi.open"
    BDI_CLOSE = "bdi.close"
    BDO_OPEN = "bdo.open"
    BDO_CLOSE = "bdo.close"
    BR = "br.standalone"
    CITE_OPEN = "cite.open"
    CITE_CLOSE = "cite.close"
    CODE_OPEN = "code.open"
    CODE_CLOSE = "code.close"
    DATA_OPEN = "data.open"
    DATA_CLOSE = "data.close"
    DFN_OPEN = "dfn.open"
    DFN_CLOSE = "dfn.close"
    EM_OPEN = "em.open"
    EM_CLOSE = "em.close"
    I_OPEN = "i.open"
    I_CLOSE = "i.close"
    IMG = "img.standalone"
    KBD_OPEN = "kbd.open"
    KBD_CLOSE = "kbd.close"
    MARK_OPEN = "mark.open"
    MARK_CLOSE = "mark.close"
    Q_OPEN = "q.open"
    Q_CLOSE = "q.close"
    RP_OPEN = "rp.open"
    RP_CLOSE = "rp.close"
    RT_OPEN = "rt.open"
    RT_CLOSE = "rt.close"
    RUBY_OPEN = "ruby.open"
    RUBY_CLOSE = "ruby.close"
    S_OPEN = "s.open"
    S_CLOSE = "s.close"
    SAMP_OPEN = "samp.open"
    SAMP_CLOSE = "samp.close"
    SMALL_OPEN = "small.open"
    SMALL_CLOSE = "small.close"
    SPAN_OPEN = "span.open"
    SPAN_CLOSE = "span.close"
    STRONG_OPEN = "strong.open"
    STRONG_CLOSE = "strong.close"
    SUB_OPEN = "sub.open"
    SUB_CLOSE = "sub.close"
    SUP_OPEN = "sup.open"
    SUP_CLOSE = "sup.close"
    TIME_OPEN = "time.open"
    TIME_CLOSE = "time.close"
    U_OPEN = "u.open"
    U_CLOSE = "u.close"
    VAR_OPEN = "var.open"
    VAR_CLOSE = "var.close"
    WBR = "wbr.standalone"
    CUSTOM_OPEN = "custom.open"
    CUSTOM_CLOSE = "custom.close"
    CUSTOM_STANDALONE = "custom.standalone"
    PLACEHOLDER_STANDALONE = "placeholder.standalone"


# A defaulted attribute map must be a new map per record, and an explicit None must still be
# refused, so the default is a marker rather than None.
_FRESH = object()


_TIE_TYPE = "varnu.data.tag_types.TieType"

# The record's field named "type" hides the builtin inside its constructor.
_kind_of = type


def _check_type(value):
    return check_exact(value, TieType, _TIE_TYPE)


_CHECKS = {
    "id": check_str,
    "type": _check_type,
    "attributes": check_dict,
    "attribute_data": check_str,
    "position": check_int,
    "order": check_int,
    "pair_id": check_str_or_none,
    "original_name": check_str_or_none,
    "original_text": check_str_or_none,
}


def _refuse_instance(cls, *args, **kwargs):
    raise TypeError("cannot create '%s' instances" % qualified_name(cls))


@dataclass(init=False, slots=True)
class TieData:
    """One inline code of a tag map: its type, source attributes, place and pairing."""

    id: str
    type: TieType
    attributes: dict = field(default_factory=dict)
    attribute_data: str = ""
    position: int = 0
    order: int = 0
    pair_id: "str | None" = None
    original_name: "str | None" = None
    original_text: "str | None" = None

    def __init__(
        self,
        id,
        type,
        attributes=_FRESH,
        attribute_data="",
        position=0,
        order=0,
        pair_id=None,
        original_name=None,
        original_text=None,
    ):
        # Checked in field order, all before any field is set; the checks are written out and
        # the slots set through their descriptors because readers make one record per code.
        if not isinstance(id, str):
            raise type_error("str", id)
        if _kind_of(type) is not TieType:
            raise type_error(_TIE_TYPE, type)
        if attributes is _FRESH:
            attributes = {}
        elif not isinstance(attributes, dict):
            raise type_error("dict", attributes)
        if not isinstance(attribute_data, str):
            raise type_error("str", attribute_data)
        if not isinstance(position, int):
            raise type_error("int", position)
        if not isinstance(order, int):
            raise type_error("int", order)
        if pair_id is not None and not isinstance(pair_id, str):
            raise type_error("str or None", pair_id)
        if original_name is not None and not isinstance(original_name, str):
            raise type_error("str or None", original_name)
        if original_text is not None and not isinstance(original_text, str):
            raise type_error("str or None", original_text)
        _SET_ID(self, id)
        _SET_TYPE(self, type)
        _SET_ATTRIBUTES(self, attributes)
        _SET_ATTRIBUTE_DATA(self, attribute_data)
        _SET_POSITION(self, position)
        _SET_ORDER(self, order)
        _SET_PAIR_ID(self, pair_id)
        _SET_ORIGINAL_NAME(self, original_name)
        _SET_ORIGINAL_TEXT(self, original_text)

    def __setattr__(self, name, value):
        check = _CHECKS.get(name)
        if check is not None:
            check(value)
        object.__setattr__(self, name, value)

    def __delattr__(self, name):
        if name in _CHECKS:
            raise AttributeError(f"'{type(self).__name__}' object attribute '{name}' cannot be deleted")
        object.__delattr__(self, name)

    @classmethod
    def __init_subclass__(cls, **kwargs):
        # Final kind: a derived class may be written but never instantiated.
        super(TieData, cls).__init_subclass__(**kwargs)
        cls.__new__ = _refuse_instance


_SET_ID = TieData.id.__set__
_SET_TYPE = TieData.type.__set__
_SET_ATTRIBUTES = TieData.attributes.__set__
_SET_ATTRIBUTE_DATA = TieData.attribute_data.__set__
_SET_POSITION = TieData.position.__set__
_SET_ORDER = TieData.order.__set__
_SET_PAIR_ID = TieData.pair_id.__set__
_SET_ORIGINAL_NAME = TieData.original_name.__set__
_SET_ORIGINAL_TEXT = TieData.original_text.__set__
