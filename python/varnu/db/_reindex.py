"""The placeholder re-index: the match text and placeholder signature of every row stored
under an older placeholder index, recomputed one committed batch at a time."""

import asyncio

from varnu._typecheck import check_int, type_error
from varnu.core.logger import logger
from varnu.db._loop import _on_owner_loop, _owner_of, run_blocking
from varnu.db.matching import PLACEHOLDER_INDEX_VERSION, canonical_match_text

# Rows this call had to skip (their canonical form cannot be computed) are left out, so that
# they cannot hold up the rows after them.
_FETCH_PLACEHOLDER_REINDEX_BATCH = """
SELECT id::text, source_locale, octet_length(source_text)
FROM translation_units
WHERE placeholder_index_version < 1
  AND (id, source_locale) NOT IN (SELECT * FROM unnest(%s::uuid[], %s::text[]))
ORDER BY source_locale, id
LIMIT %s
FOR UPDATE;
"""

_FETCH_PLACEHOLDER_REINDEX_SOURCES = """
SELECT target.id::text, target.source_locale, target.source_text
FROM unnest(
    %s::uuid[],
    %s::text[]
) WITH ORDINALITY AS requested(id, source_locale, position)
JOIN translation_units AS target
  ON target.id = requested.id
 AND target.source_locale = requested.source_locale
ORDER BY requested.position;
"""

_UPDATE_PLACEHOLDER_REINDEX_BATCH = """
UPDATE translation_units AS target
SET
    source_match_text = incoming.source_match_text,
    placeholder_signature = incoming.placeholder_signature,
    placeholder_index_version = %s
FROM unnest(
    %s::uuid[],
    %s::text[],
    %s::text[],
    %s::text[]
) AS incoming(id, source_locale, source_match_text, placeholder_signature)
WHERE target.id = incoming.id
  AND target.source_locale = incoming.source_locale;
"""

_DEFAULT_REINDEX_BATCH_BYTES = 16 * 1024 * 1024
_MAX_REINDEX_SOURCE_BYTES = 64 * 1024 * 1024


class _PlaceholderReindex:
    """The store's re-index operations (a wing of `TranslationMemory`)."""

    __slots__ = ()


    @_on_owner_loop
    async def reindex_placeholders(self, *, batch_size=1000,
                                   max_batch_bytes=_DEFAULT_REINDEX_BATCH_BYTES):
        """Recompute the match text of every stale row, one committed batch at a time."""
        check_int(batch_size)
        check_int(max_batch_bytes)
        if batch_size < 1:
            raise ValueError("batch_size must be at least 1")
        if max_batch_bytes < 1:
            raise ValueError("max_batch_bytes must be at least 1")
        updated = 0
        skipped_ids = []
        skipped_locales = []

        def skip(key, locale, reason):
            logger.warning("Skipping translation-memory source %r (source_locale=%s): %s",
                           key, locale, reason)
            skipped_ids.append(key)
            skipped_locales.append(locale)

        while True:
            async with self._pools.writer.connection() as conn:
                async with conn.transaction():
                    async with conn.cursor() as cursor:
                        await cursor.execute(_FETCH_PLACEHOLDER_REINDEX_BATCH,
                                             (skipped_ids, skipped_locales, batch_size))
                        locked = await cursor.fetchall()
                        if not locked:
                            break
                        within = []
                        for key, locale, size in locked:
                            size = size if type(size) is int else int(str(size), 10)
                            if size > _MAX_REINDEX_SOURCE_BYTES:
                                skip(str(key), str(locale),
                                     f"{size} bytes; the placeholder index limit is "
                                     f"{_MAX_REINDEX_SOURCE_BYTES}")
                            else:
                                within.append((key, locale, size))
                        if not within:
                            continue
                        ids, locales = _bounded_reindex_keys(within, max_batch_bytes)
                        await cursor.execute(_FETCH_PLACEHOLDER_REINDEX_SOURCES, (ids, locales))
                        rows = [(str(a), str(b), str(c)) for a, b, c in await cursor.fetchall()]
                        if len(rows) != len(ids):
                            raise RuntimeError(
                                "placeholder reindex source rows changed while locked"
                            )
                        failed = []
                        ids, locales, match_texts, signatures = await asyncio.to_thread(
                            _canonicalize_reindex_batch, rows, failed
                        )
                        for key, locale, error in failed:
                            skip(key, locale, error)
                        await cursor.execute(
                            _UPDATE_PLACEHOLDER_REINDEX_BATCH,
                            (PLACEHOLDER_INDEX_VERSION, ids, locales, match_texts, signatures),
                        )
                        updated += len(ids)
        if updated:
            logger.info("Reindexed %d translation-memory placeholder sources", updated)
        if skipped_ids:
            logger.warning("Skipped %d translation-memory placeholder sources whose match "
                           "text cannot be computed; they stay unindexed", len(skipped_ids))
        return updated

    def reindex_placeholders_sync(self, *, batch_size=1000,
                                  max_batch_bytes=_DEFAULT_REINDEX_BATCH_BYTES):
        return run_blocking(
            _owner_of(self),
            self.reindex_placeholders(batch_size=batch_size, max_batch_bytes=max_batch_bytes),
        )


def _bounded_reindex_keys(rows, max_batch_bytes):
    """The prefix of the locked rows that one pass re-indexes: at most ``max_batch_bytes``
    octets of source, but always the first row."""
    ids = []
    locales = []
    total = 0
    for key, locale, size in rows:
        key = str(key)
        locale = str(locale)
        size = size if type(size) is int else int(str(size), 10)
        if size > _MAX_REINDEX_SOURCE_BYTES:
            raise ValueError(
                f"translation-memory source '{key}' is {size} bytes; the placeholder index "
                f"limit is {_MAX_REINDEX_SOURCE_BYTES}"
            )
        if ids and total + size > max_batch_bytes:
            break
        ids.append(key)
        locales.append(locale)
        total += size
    return ids, locales


def _canonicalize_reindex_batch(rows, failed=None):
    """The match texts of ``rows``. With a ``failed`` list, a source whose canonical form
    cannot be computed is left out and recorded there as (key, locale, error) instead of
    ending the batch."""
    ids, locales, match_texts, signatures = [], [], [], []
    for row in rows:
        if (
            not isinstance(row, tuple)
            or len(row) != 3
            or not all(isinstance(item, str) for item in row)
        ):
            raise type_error("tuple[str, str, str]", row)
        key, locale, source = row
        try:
            canonical = canonical_match_text(source)
        except ValueError as error:
            if failed is None:
                raise
            failed.append((key, locale, str(error)))
            continue
        ids.append(key)
        locales.append(locale)
        match_texts.append(canonical.text)
        signatures.append(canonical.signature)
    return ids, locales, match_texts, signatures
