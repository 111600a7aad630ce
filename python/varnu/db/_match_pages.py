"""The pieces of the match road beside the store object: page sizes, the similarity threshold in
single precision, candidate rows and their row factory, the bounded result set of one query, and
the checks of match arguments and batch inputs.
"""

import datetime
import struct
from typing import Optional

from varnu._records import INT, checked, record
from varnu._typecheck import (
    check_bool,
    check_count,
    check_dict,
    check_instance,
    check_int,
    check_str,
    type_error,
)
from varnu.db.matching import _rank_key
from varnu.db.models import MatchRow
from varnu.types.match import MatchResult

_SET_SIMILARITY_THRESHOLD = "SELECT set_config('pg_trgm.similarity_threshold', %s, true)"


_MAX_PAGE_SIZE = 512


def _candidate_match_limit(limit):
    """How many non-applicable results a query keeps in reserve, plus ``limit``."""
    check_int(limit)
    return limit + min(max(limit * 3, 16), 1000)


def _match_page_size(limit):
    check_int(limit)
    return min(_candidate_match_limit(limit), _MAX_PAGE_SIZE)


def _real(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise type_error("float", value)
    return float(value)


def _single_precision(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


# The least positive single-precision number (a subnormal one).
_LEAST_POSITIVE_SINGLE = struct.unpack("<f", struct.pack("<I", 1))[0]


def _single_threshold(threshold):
    """``threshold`` in the similarity's own single precision, as the fuzzy pages compare it.

    A positive threshold too small for single precision would round to 0.0, which the server
    refuses to convert ("value out of range: underflow") and which would also admit candidates
    with no similarity at all; it asks for any similarity above zero, which is at least the
    least positive single-precision number.
    """
    value = _single_precision(threshold)
    if value == 0.0 and threshold > 0.0:
        return _LEAST_POSITIVE_SINGLE
    return value


def _threshold_setting(threshold):
    """The similarity setting for ``threshold``: its single-precision value, exactly.

    The trigram operator compares the single-precision similarity with this double setting;
    set to the double nearest the threshold (0.7), a similarity exactly at the threshold (0.7 in
    single precision, just below the double) would be left out.
    """
    return repr(_single_threshold(threshold))


class _BoundedMatchResults:
    """One query's results: the first ``limit`` applicable ones, and a bounded reserve of the
    others for when too few can be applied."""

    __slots__ = ("_limit", "_fallback_limit", "_safe", "_fallback")

    def __init__(self, limit):
        self._limit = limit
        self._fallback_limit = _candidate_match_limit(limit)
        self._safe = []
        self._fallback = []

    @property
    def full(self):
        return len(self._safe) >= self._limit

    def add(self, results):
        for result in results:
            check_instance(result, MatchResult, "varnu.types.match.MatchResult")
            if result.can_apply:
                if len(self._safe) < self._limit:
                    self._safe.append(result)
            elif len(self._fallback) < self._fallback_limit:
                self._fallback.append(result)

    def finish(self):
        ranked = self._safe + self._fallback
        ranked.sort(key=_rank_key, reverse=True)  # stable: ties keep their arrival order
        return ranked[:self._limit]


@record
class _MatchCandidateRow(MatchRow):
    """A match page row: the candidate `MatchRow` with its place in the page order.

    ``page_usage_count``, ``page_updated_at`` (with the row's id, and its score on fuzzy pages)
    start the next page; they go back to the server exactly as read.
    """

    page_usage_count: int = checked(INT, default=0)
    page_updated_at: Optional[datetime.datetime] = checked(datetime.datetime, nullable=True,
                                                           default=None)


def _candidate_rows(cursor):
    """Row factory of the match pages: a `_MatchCandidateRow` from the columns by name."""
    # The field names straight from the result: the cursor's description would build a
    # column object per column for every page.
    result = cursor.pgresult
    return _candidate_row_maker([] if result is None else [
        result.fname(index).decode() for index in range(result.nfields)])


def _candidate_row_maker(names):
    """The builder of a `_MatchCandidateRow` from one row's values, in the order of ``names``."""

    def make(values):
        return _MatchCandidateRow(**dict(zip(names, values)))

    return make


def _check_batch_arguments(limit, threshold, progress):
    check_count(limit)
    threshold = _real(threshold)
    check_bool(progress)
    return threshold


def _check_match_range(limit, threshold):
    if limit < 1:
        raise ValueError("limit must be at least 1")
    # NaN is inside no range.
    if not 0.0 <= threshold <= 1.0:
        raise ValueError("threshold must be between 0.0 and 1.0")


def _required_match_value(item, key):
    # Absent or None is missing; a value of another kind is there, but of the wrong type.
    value = item.get(key)
    if value is None:
        raise ValueError(f"match input is missing '{key}'")
    return check_str(value)


def _optional_match_value(item, key):
    if key not in item:
        return ""
    return check_str(item[key])


def _match_input_values(item):
    """(source, source_locale, target_locale, previous_source, next_source) of one request."""
    check_dict(item)
    return (
        _required_match_value(item, "source"),
        _required_match_value(item, "source_locale"),
        _required_match_value(item, "target_locale"),
        _optional_match_value(item, "previous_source"),
        _optional_match_value(item, "next_source"),
    )
