"""Reading stored units back: one unit, one locale pair as a document, one source locale as
a multilingual document, and the child rows of fetched units."""

import collections

from psycopg.rows import class_row

from varnu._typecheck import check_bool, check_instance, check_str, type_error
from varnu.data.structure import BaseStructure
from varnu.db import queries
from varnu.db._loop import _owner_of, on_owner_loop, run_blocking
from varnu.db._multilingual import _allocate_multilingual_key, _language_of, _multilingual_data
from varnu.db.models import CommentFetchRow, PartFetchRow, TagFetchRow, UnitFetchRow, UnitWithChildren
from varnu.db.serialization import deserialize_unit
from varnu.io._twin import _mark_coroutine_function


class _Retrieval:
    """The store's retrieval operations (a wing of `TranslationMemory`)."""

    __slots__ = ()


    async def _children_for_units(self, units, include_tags, connection=None):
        """The stored codes, parts and comments of ``units``, one `UnitWithChildren` each;
        read over ``connection`` when given, else over a reader connection of its own."""
        _check_fetched_units(units, include_tags)
        if not units:
            return []
        if connection is not None:
            return await self._children_for_units_on_connection(units, include_tags, connection)
        async with self._pools.reader.connection() as conn:
            return await self._children_for_units_on_connection(units, include_tags, conn)

    async def _children_for_units_on_connection(self, units, include_tags, connection):
        """The child rows of ``units`` over ``connection`` (one statement per child table),
        grouped per unit in the statements' order."""
        _check_fetched_units(units, include_tags)
        ids = [unit.id for unit in units]
        tags_by_unit = {key: [] for key in ids}
        parts_by_unit = {key: [] for key in ids}
        comments_by_unit = {key: [] for key in ids}
        reads = [(comments_by_unit, CommentFetchRow, queries.FETCH_COMMENTS_FOR_UNITS_QUERY)]
        if include_tags:
            reads[:0] = [(tags_by_unit, TagFetchRow, queries.FETCH_TAGS_FOR_UNITS_QUERY),
                         (parts_by_unit, PartFetchRow, queries.FETCH_PARTS_FOR_UNITS_QUERY)]
        for grouped, row_type, statement in reads:
            async with connection.cursor(row_factory=class_row(row_type)) as cursor:
                await cursor.execute(statement, (ids,))
                for row in await cursor.fetchall():
                    grouped[row.unit_id].append(row)
        return [
            UnitWithChildren(unit=unit, tags=tags_by_unit[unit.id],
                             parts=parts_by_unit[unit.id], comments=comments_by_unit[unit.id])
            for unit in units
        ]

    async def _fetch_unit_rows(self, statement, params, *, one=False):
        """Unit rows of one statement, read over a reader connection that goes back to the pool
        before the rows are used."""
        async with self._pools.reader.connection() as conn, conn.cursor(
            row_factory=class_row(UnitFetchRow)
        ) as cursor:
            await cursor.execute(statement, params)
            if one:
                return await cursor.fetchone()
            return await cursor.fetchall()

    @_mark_coroutine_function
    def unit(self, unit_key, *, source_locale="", target_locale="", include_tags=True):
        """The stored unit with key ``unit_key`` (an empty locale matches any locale): a row
        with a target before one without, then the latest update. A key error when none is
        stored."""
        _check_unit_arguments(unit_key, source_locale, target_locale, include_tags)
        return on_owner_loop(_owner_of(self), self._unit(unit_key, source_locale, target_locale,
                                                         include_tags))

    def unit_sync(self, unit_key, *, source_locale="", target_locale="", include_tags=True):
        _check_unit_arguments(unit_key, source_locale, target_locale, include_tags)
        return run_blocking(_owner_of(self), self._unit(unit_key, source_locale, target_locale,
                                                        include_tags))

    async def _unit(self, unit_key, source_locale, target_locale, include_tags):
        row = await self._fetch_unit_rows(
            queries.FETCH_UNIT_BY_KEY_QUERY,
            (unit_key, source_locale, source_locale, target_locale, target_locale), one=True)
        if row is None:
            raise KeyError(unit_key)
        (children,) = await self._children_for_units([row], include_tags)
        return deserialize_unit(children)[1]

    @_mark_coroutine_function
    def to_document(self, *, source_locale, target_locale, include_tags=True):
        """Every stored unit of one locale pair as a document keyed by unit key, in key order.
        Of rows sharing a key, a row with a target wins over one without, then the latest."""
        _check_pair_arguments(source_locale, target_locale, include_tags)
        return on_owner_loop(_owner_of(self),
                             self._to_document(source_locale, target_locale, include_tags))

    def to_document_sync(self, *, source_locale, target_locale, include_tags=True):
        _check_pair_arguments(source_locale, target_locale, include_tags)
        return run_blocking(_owner_of(self),
                            self._to_document(source_locale, target_locale, include_tags))

    async def _to_document(self, source_locale, target_locale, include_tags):
        rows = await self._fetch_unit_rows(queries.FETCH_UNITS_QUERY,
                                           (source_locale, target_locale))
        data = {}
        for children in await self._children_for_units(rows, include_tags):
            key, unit = deserialize_unit(children)
            data[key] = unit
        return BaseStructure(source_locale=source_locale, target_locale=target_locale or None,
                             data=data)

    @_mark_coroutine_function
    def to_multilingual_document(self, *, source_locale, target_locales=(), include_tags=True):
        """Every stored unit of ``source_locale`` (only those of ``target_locales`` when
        given) folded into one document with one target per locale."""
        check_str(source_locale)
        check_bool(include_tags)
        return on_owner_loop(_owner_of(self), self._to_multilingual_document(
            source_locale, target_locales, include_tags))

    def to_multilingual_document_sync(self, *, source_locale, target_locales=(),
                                      include_tags=True):
        check_str(source_locale)
        check_bool(include_tags)
        return run_blocking(_owner_of(self), self._to_multilingual_document(
            source_locale, target_locales, include_tags))

    async def _to_multilingual_document(self, source_locale, target_locales, include_tags):
        requested = tuple(target_locales)
        for locale in requested:
            check_str(locale)
        if requested:
            rows = await self._fetch_unit_rows(queries.FETCH_UNITS_BY_SOURCE_TARGETS_QUERY,
                                               (source_locale, list(requested)))
        else:
            rows = await self._fetch_unit_rows(queries.FETCH_UNITS_BY_SOURCE_QUERY,
                                               (source_locale,))
        grouped = {}
        for children in await self._children_for_units(rows, include_tags):
            row = children.unit
            identity = (row.unit_key, row.source_text, row.previous_source, row.next_source)
            grouped.setdefault(identity, []).append(children)
        reserved_keys = {row.unit_key for row in rows}
        used_keys = set()
        next_suffix = {}
        locales = []
        data = {}
        for (unit_key, *_), members in grouped.items():
            locale_counts = collections.Counter(c.unit.target_locale for c in members)
            if any(count > 1 for count in locale_counts.values()):
                chunks = [[member] for member in members]
            else:
                chunks = [members]
            for chunk in chunks:
                key = _allocate_multilingual_key(unit_key, reserved_keys, used_keys, next_suffix)
                data[key] = _multilingual_data(chunk, locales)
        return BaseStructure(
            source_locale=source_locale,
            target_locale=None,
            data=data,
            target_locales=tuple(locales),
            target_languages=tuple(_language_of(locale) for locale in locales),
        )


def _check_fetched_units(units, include_tags):
    if not isinstance(units, list):
        raise type_error("list", units)
    for unit in units:
        check_instance(unit, UnitFetchRow, "varnu.db.models.UnitFetchRow")
    check_bool(include_tags)


def _check_unit_arguments(unit_key, source_locale, target_locale, include_tags):
    check_str(unit_key)
    check_str(source_locale)
    check_str(target_locale)
    check_bool(include_tags)


def _check_pair_arguments(source_locale, target_locale, include_tags):
    check_str(source_locale)
    check_str(target_locale)
    check_bool(include_tags)
