"""The match result record: one translation suggestion, from the document or the memory."""

from typing import Optional

from varnu._records import BOOL, FLOAT, STR, checked, record

__all__ = ["MatchResult"]


@record
class MatchResult:
    """One suggestion: the matched unit, how alike it is, and its translation for the query.

    ``kind`` is "ice" (in-context exact), "exact" or "fuzzy"; it is plain text.
    ``can_apply`` holds when the tags agree and there is a translation.
    """

    unit_id: str = checked(STR)
    score: float = checked(FLOAT)
    kind: str = checked(STR)
    source_equal: bool = checked(BOOL)
    tags_equal: bool = checked(BOOL)
    previous_equal: bool = checked(BOOL)
    next_equal: bool = checked(BOOL)
    translation: Optional[str] = checked(STR, nullable=True, default=None)
    placeholders_reformed: bool = checked(BOOL, default=False)
    can_apply: bool = checked(BOOL, default=False)
