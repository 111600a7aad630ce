"""Matching: one query's in-context, exact and fuzzy pages on one connection, and a batch of
queries, pipelined on one connection when the store allows it."""

import operator

from tqdm import tqdm

from varnu._typecheck import (
    check_bool,
    check_count,
    check_instance,
    check_instance_or_none,
    check_int,
    check_list,
    check_str,
    check_tuple,
    type_error,
)
from varnu.core.logger import logger
from varnu.data.structure import Tags
from varnu.db import _pipelined, queries
from varnu.db._loop import _owner_of, on_owner_loop, run_blocking
from varnu.db._match_pages import (
    _SET_SIMILARITY_THRESHOLD,
    _BoundedMatchResults,
    _candidate_row_maker,
    _candidate_rows,
    _check_batch_arguments,
    _check_match_range,
    _match_input_values,
    _match_page_size,
    _MatchCandidateRow,
    _real,
    _single_threshold,
    _threshold_setting,
)
from varnu.db.matching import canonical_match_text, rows_to_match_results, tag_rows_signature, tags_signature_from_tags
from varnu.db.models import MatchRow
from varnu.io._twin import _mark_coroutine_function


class _Search:
    """The store's match operations (a wing of `TranslationMemory`)."""

    __slots__ = ()


    @_mark_coroutine_function
    def match(self, *, source, source_locale, target_locale, previous_source="",
              next_source="", limit=5, threshold=0.5, source_tags=None, tag_signature=None,
              require_tags=False):
        """Up to ``limit`` suggestions for ``source``: applicable ones first, then by score.

        The call checks the argument types; the returned awaitable does the rest.
        """
        return on_owner_loop(_owner_of(self), self._checked_match(
            source, source_locale, target_locale, previous_source, next_source, limit,
            threshold, source_tags, tag_signature, require_tags))

    def match_sync(self, *, source, source_locale, target_locale, previous_source="",
                   next_source="", limit=5, threshold=0.5, source_tags=None,
                   tag_signature=None, require_tags=False):
        return run_blocking(_owner_of(self), self._checked_match(
            source, source_locale, target_locale, previous_source, next_source, limit,
            threshold, source_tags, tag_signature, require_tags))

    def _checked_match(self, source, source_locale, target_locale, previous_source,
                       next_source, limit, threshold, source_tags, tag_signature, require_tags):
        """The match coroutine, after the type checks that every match call makes at once."""
        for value in (source, source_locale, target_locale, previous_source, next_source):
            check_str(value)
        check_count(limit)
        threshold = _real(threshold)
        check_instance_or_none(source_tags, Tags, "varnu.data.structure.Tags or None")
        if tag_signature is not None and not isinstance(tag_signature, tuple):
            raise type_error("tuple or None", tag_signature)
        check_bool(require_tags)
        return self._match(source, source_locale, target_locale, previous_source, next_source,
                           limit, threshold, source_tags, tag_signature, require_tags)

    async def _match(self, source, source_locale, target_locale, previous_source, next_source,
                     limit, threshold, source_tags, tag_signature, require_tags):
        _check_match_range(limit, threshold)
        if tag_signature:
            signature = tag_signature
        elif source_tags is not None:
            signature = tags_signature_from_tags(source_tags)
        else:
            signature = ()
        require_context = bool(previous_source) or bool(next_source)
        logger.debug("Matching source_locale=%s target_locale=%s limit=%d threshold=%.2f",
                     source_locale, target_locale, limit, threshold)
        async with self._pools.reader.connection() as conn:
            results = await self._match_results_on_connection(
                conn, source, source_locale, target_locale, previous_source, next_source,
                limit, threshold, require_context, require_tags, signature)
        logger.debug("Match returned %d results", len(results))
        return results

    async def _match_results_on_connection(self, conn, source, source_locale, target_locale,
                                           previous_source, next_source, limit, threshold,
                                           require_context, require_tags,
                                           source_tag_signature):
        """Search one query on ``conn``: in-context pages (when context counts), exact pages,
        then fuzzy pages, until ``limit`` applicable results are held or the pages run out.

        Runs in the connection's current transaction (never ended here), so that the
        similarity threshold set before the fuzzy pages holds for all of them.
        """
        for value in (source, source_locale, target_locale, previous_source, next_source):
            check_str(value)
        check_int(limit)
        threshold = _real(threshold)
        check_bool(require_context)
        check_bool(require_tags)
        check_tuple(source_tag_signature)
        query_match = canonical_match_text(source)
        page_size = _match_page_size(limit)
        retained = _BoundedMatchResults(limit)
        text = query_match.text
        head = (text, text, query_match.signature, source_locale, target_locale)
        context = head + (previous_source, next_source)
        query = (source, source_locale, previous_source, next_source, require_context,
                 require_tags, source_tag_signature)
        if require_context:
            await self._scan_exact_match_pages(conn, context, queries.ICE_MATCH_QUERY, retained,
                                               page_size, *query)
        if not retained.full:
            await self._scan_exact_match_pages(conn, context + (require_context,),
                                               queries.MATCH_QUERY, retained, page_size,
                                               *query)
        if not retained.full:
            await self._hold_threshold(conn, threshold)
        fuzzy = head + (_single_threshold(threshold),)
        after = (None, None, None, None)
        while not retained.full:
            rows = await self._fetch_match_page(conn, queries.FUZZY_MATCH_QUERY,
                                                fuzzy + after + (page_size,))
            if not rows:
                break
            await self._retain_match_page(conn, retained, rows, *query)
            if retained.full or len(rows) < page_size:
                break
            last = rows[-1]
            if last.page_updated_at is None:
                raise RuntimeError("database fuzzy-match page is missing its ordering timestamp")
            after = (last.score, last.page_usage_count, last.page_updated_at, last.id)
        return retained.finish()

    async def _hold_threshold(self, conn, threshold):
        """Set the similarity threshold for the current transaction of ``conn``, unless a batch
        holding that transaction has set it already.

        Only the fuzzy pages depend on it, so a search that its exact phases fill never sets it.
        """
        setting = _threshold_setting(threshold)
        session = _pipelined.SESSION.get()
        if session is not None and session.conn is not conn:
            session = None
        if session is not None and session.setting == setting:
            return
        async with conn.cursor() as cursor:
            await cursor.execute(_SET_SIMILARITY_THRESHOLD, (setting,))
        if session is not None:
            session.setting = setting
            session.cursor_used()

    async def _scan_exact_match_pages(self, conn, query_params, query, retained, page_size,
                                      source, source_locale, previous_source, next_source,
                                      require_context, require_tags, source_tag_signature):
        """Read an in-context or exact statement page by page into ``retained``."""
        check_tuple(query_params)
        check_str(query)
        check_instance(retained, _BoundedMatchResults, "_BoundedMatchResults")
        check_int(page_size)
        after = (None, None, None)
        while not retained.full:
            rows = await self._fetch_match_page(conn, query,
                                                query_params + after + (page_size,))
            if not rows:
                return
            await self._retain_match_page(conn, retained, rows, source, source_locale,
                                          previous_source, next_source, require_context,
                                          require_tags, source_tag_signature)
            if retained.full or len(rows) < page_size:
                return
            last = rows[-1]
            if last.page_updated_at is None:
                raise RuntimeError("database exact-match page is missing its ordering timestamp")
            after = (last.page_usage_count, last.page_updated_at, last.id)

    async def _fetch_match_page(self, conn, query, params):
        """One page of a match statement, prepared on the server, as candidate rows."""
        check_str(query)
        check_tuple(params)
        session = _pipelined.SESSION.get()
        if session is not None and session.conn is conn:
            rows = await session.fetch(query, params, _candidate_row_maker)
            if rows is not None:
                return rows
            session.cursor_used()
        async with conn.cursor(row_factory=_candidate_rows) as cursor:
            await cursor.execute(query, params, prepare=True)
            return await cursor.fetchall()

    async def _retain_match_page(self, conn, retained, rows, source, source_locale,
                                 previous_source, next_source, require_context, require_tags,
                                 source_tag_signature):
        """Convert one page into match results and offer them all to ``retained``."""
        check_instance(retained, _BoundedMatchResults, "_BoundedMatchResults")
        check_list(rows)
        match_rows = [check_instance(row, _MatchCandidateRow, "_MatchCandidateRow")
                      for row in rows]
        if require_tags:
            signatures = await self._candidate_tag_signatures_on_connection(
                match_rows, source_locale, conn)
        else:
            signatures = {}
        retained.add(rows_to_match_results(match_rows, source, previous_source, next_source,
                                           require_context, require_tags,
                                           source_tag_signature, signatures))

    async def _candidate_tag_signatures(self, rows, source_locale):
        check_str(source_locale)
        async with self._pools.reader.connection() as conn:
            return await self._candidate_tag_signatures_on_connection(rows, source_locale, conn)

    async def _candidate_tag_signatures_on_connection(self, rows, source_locale, conn):
        """The source-side tag signature of every candidate unit, read in one statement."""
        check_str(source_locale)
        signatures = {}
        for row in rows:
            signatures.setdefault(check_instance(row, MatchRow, "varnu.db.models.MatchRow").id,
                                  [])
        async with conn.cursor() as cursor:
            await cursor.execute(queries.FETCH_TAG_SIGNATURES_QUERY,
                                 (list(signatures), source_locale))
            for unit_id, tag_type, pair_id in await cursor.fetchall():
                signatures.setdefault(unit_id, []).append((tag_type, pair_id))
        return {key: tag_rows_signature(pairs) for key, pairs in signatures.items()}

    # --- batch matching -------------------------------------------------------------------

    @_mark_coroutine_function
    def match_batch(self, inputs, *, limit=5, threshold=0.5, progress=True):
        """One result list per input, in input order (see `match`); the inputs are read one at
        a time."""
        threshold = _check_batch_arguments(limit, threshold, progress)
        return on_owner_loop(_owner_of(self),
                             self._match_batch(inputs, limit, threshold, progress))

    def match_batch_sync(self, inputs, *, limit=5, threshold=0.5, progress=True):
        threshold = _check_batch_arguments(limit, threshold, progress)
        return run_blocking(_owner_of(self),
                            self._match_batch(inputs, limit, threshold, progress))

    async def _match_batch(self, inputs, limit, threshold, progress):
        _check_match_range(limit, threshold)
        results = []
        input_iterator = iter(inputs)
        hinted_total = operator.length_hint(input_iterator, 0)
        total = hinted_total if hinted_total > 0 else None
        logger.debug("Running batch match%s",
                     f" for {hinted_total} queries" if total is not None else "")
        if not self._pipeline:
            with tqdm(input_iterator, total=total, desc="Matching", unit="queries",
                      disable=not progress) as bar:
                for item in bar:
                    results.append(await self._match_from_input(item, limit, threshold))
            return results
        refused = None
        async with self._pools.reader.connection() as conn:
            try:
                async with conn.pipeline() as pipeline:
                    # The whole batch is one transaction on this connection: a threshold set
                    # there holds for every later search of the batch, which then need not set
                    # it again.
                    token = _pipelined.SESSION.set(_pipelined.PipelinedSession(conn, pipeline))
                    try:
                        with tqdm(input_iterator, total=total, desc="Matching", unit="queries",
                                  disable=not progress) as bar:
                            taken = iter(bar)
                            while True:
                                # An input is taken and checked before the connection serves
                                # it: one that fails to come or is refused ends the batch with
                                # the connection as sound as the last search left it.
                                try:
                                    item = next(taken)
                                    _match_input_values(item)
                                except StopIteration:
                                    break
                                except Exception as error:
                                    refused = error
                                    break
                                results.append(await self._match_from_input_on_connection(
                                    conn, item, limit, threshold))
                    finally:
                        _pipelined.SESSION.reset(token)
            except BaseException:
                # A failed pipeline leaves the connection in a state no later borrower should
                # meet: close it, so that the pool replaces it instead of lending it again.
                await conn.close()
                raise
        if refused is not None:
            try:
                raise refused
            finally:
                refused = None
        return results

    async def _match_from_input(self, item, limit, threshold):
        source, source_locale, target_locale, previous_source, next_source = (
            _match_input_values(item))
        return await self._match(source, source_locale, target_locale, previous_source,
                                 next_source, limit, threshold, None, None, False)

    async def _match_from_input_on_connection(self, conn, item, limit, threshold):
        source, source_locale, target_locale, previous_source, next_source = (
            _match_input_values(item))
        return await self._match_results_on_connection(
            conn, source, source_locale, target_locale, previous_source, next_source, limit,
            threshold, bool(previous_source or next_source), False, ())
