"""What the CSV and XLSX readers share: one pass over a table's rows, the header fields it sets,
the per-target view of each row and the per-locale unit maps.

A reader supplies ``_row_batches()`` (the table's rows in batches, single pass, closing what it
opened when it ends or is closed) and its format label; everything else is the same for both. A
row is a list of texts, or, where its cells are few and far apart, a dict from column to text,
which the row rule reads without writing the gaps out.

A table may leave rows out (a worksheet holds no element for an empty row): such a row gives no
unit and costs nothing, yet it keeps its place. Data rows are numbered by their place in the
table, so the key of every row that is there stays the same whether the rows before it are held
or left out, and the first row, held or not, is the one that decides the header.
"""

import itertools

from varnu._typecheck import check_str, check_str_or_none, type_error
from varnu.data.structure import Data
from varnu.parsers.base import BaseExtractor
from varnu.parsers.projection import fresh_unit_placeholders, project_checked
from varnu.tabular import (
    ResolvedTabularLayout,
    TabularImportOptions,
    ensure_single_target,
    infer_locales_from_filename,
    _row_plan,
    parse_base_lang,
    resolve_tabular_layout,
)
from varnu.types.content import TagSyntax

ExtractItem = tuple[str, Data]

_UNITS_PER_RUN = 16
TargetExtractRow = dict[str, ExtractItem]


def _check_options(value):
    if value is not None and not isinstance(value, TabularImportOptions):
        raise type_error("varnu.tabular.TabularImportOptions or None", value)
    return value


def _check_layout(value):
    if value is not None and not isinstance(value, ResolvedTabularLayout):
        raise type_error("varnu.tabular.ResolvedTabularLayout or None", value)
    return value


def _check_str_tuple(value):
    if type(value) is not tuple or not all(type(item) is str for item in value):
        raise type_error("tuple[str, ...]", value)
    return value


def _check_dict(value):
    if not isinstance(value, dict):
        raise type_error("dict", value)
    return value


def _check_filled_options(value):
    if not isinstance(value, TabularImportOptions):
        raise type_error("varnu.tabular.TabularImportOptions", value)
    return value


def _field(name, check):
    slot = "_field_" + name.lstrip("_")

    def get(self):
        return getattr(self, slot)

    def set(self, value):
        setattr(self, slot, check(value))

    return property(get, set, doc=name)


def _dense(row):
    """A row as a list of texts, the gaps of a sparse row filled with empty texts."""
    if type(row) is not dict:
        return row
    if not row:
        return []
    return [row.get(column, "") for column in range(max(row) + 1)]


def _prepend(first, rows):
    """``first``, then every record of ``rows``; closing or raising into this reaches ``rows``
    once it is being delivered."""
    yield first
    yield from rows


class TabularExtractor(BaseExtractor):
    """One table read as units: the first row decides the layout, every data row is a unit."""

    _FORMAT_LABEL = ""

    filepath = _field("filepath", check_str)
    options = _field("options", _check_filled_options)
    _requested_target_locale = _field("_requested_target_locale", check_str_or_none)
    source_locale = _field("source_locale", check_str)
    target_locale = _field("target_locale", check_str_or_none)
    source_language = _field("source_language", check_str_or_none)
    target_language = _field("target_language", check_str_or_none)
    target_locales = _field("target_locales", _check_str_tuple)
    target_languages = _field("target_languages", _check_str_tuple)
    export_origin = _field("export_origin", check_str)
    export_timestamp = _field("export_timestamp", check_str)
    extensions = _field("extensions", _check_dict)
    layout = _field("layout", _check_layout)

    def __init__(self, filepath, source_locale="", target_locale=None, options=None):
        check_str(filepath)
        check_str(source_locale)
        check_str_or_none(target_locale)
        _check_options(options)
        self.filepath = filepath
        self.options = options if options is not None else TabularImportOptions()
        self._requested_target_locale = target_locale
        if source_locale:
            self.source_locale = source_locale
            self.target_locale = target_locale
        else:
            inferred_source, inferred_target = infer_locales_from_filename(filepath)
            self.source_locale = inferred_source
            self.target_locale = target_locale if target_locale else inferred_target
        self.source_language = parse_base_lang(self.source_locale) if self.source_locale else None
        self.target_language = parse_base_lang(self.target_locale) if self.target_locale else None
        self.target_locales = ()
        self.target_languages = ()
        self.export_origin = ""
        self.export_timestamp = ""
        self.extensions = {"input_format": self._FORMAT_LABEL}
        self.layout = None

    def _native_tag_syntax(self):
        return TagSyntax.HTML

    def _row_batches(self):
        """The table's rows in batches, single pass, closing what it opened: pairs (rows,
        numbers), ``rows`` a non-empty list and ``numbers`` the 1-based, increasing row numbers
        of its rows in the table, or None when they follow on without a gap from the previous
        batch (from 1 for the first)."""
        raise NotImplementedError

    def _rows(self):
        """The rows the table holds, each a list of text, single pass."""
        batches = self._row_batches()
        try:
            for batch, _ in batches:
                for row in batch:
                    yield _dense(row)
        finally:
            batches.close()

    def _start(self):
        """(layout, row number of data row 0, first batch, remaining batches) of a new pass, or
        None for a table without rows. The header fields are not touched here."""
        batches = self._row_batches()
        try:
            first_batch = next(batches, None)
            if first_batch is None:
                batches.close()
                return None
            rows, numbers = first_batch
            # The table's first row decides the layout; one it leaves out is an empty row, as it
            # would be were it there.
            first = _dense(rows[0]) if numbers is None or numbers[0] == 1 else []
            layout = resolve_tabular_layout(
                first, len(first), self.options, self.source_locale, self.target_locale, self._FORMAT_LABEL
            )
        except BaseException:
            batches.close()
            raise
        first_data = 2 if layout.has_header and not layout.include_header_as_data else 1
        return layout, first_data, first_batch, batches

    @staticmethod
    def _numbered_batches(first_data, first_batch, batches):
        """(index of the first row, rows) for every run of data rows, a row's index being its
        row number less ``first_data``; a row left out of the table is in no run. Runs hold rows
        of consecutive numbers and are short so that few units wait in them: units held long in
        numbers make the host's cycle collector walk them again and again."""
        following = 1  # the number of the next row of a batch without numbers
        for rows, numbers in itertools.chain((first_batch,), batches):
            count = len(rows)
            if numbers is None:
                skip = max(first_data - following, 0)
                for start in range(skip, count, _UNITS_PER_RUN):
                    yield following + start - first_data, rows[start : start + _UNITS_PER_RUN]
                following += count
                continue
            start = 0
            while start < count:
                number = numbers[start]
                if number < first_data:
                    start += 1
                    continue
                end = start + 1
                limit = min(count, start + _UNITS_PER_RUN)
                while end < limit and numbers[end] == number + (end - start):
                    end += 1
                yield number - first_data, rows[start:end]
                start = end
            if count:
                following = numbers[-1] + 1

    def _projected(self, options):
        # Rows come without inline tags: where their placeholders can be projected as their units
        # are built, the row rule does it, and only tag rendering is left to the projection.
        fresh = fresh_unit_placeholders(
            options["runtime_placeholders"], options["inline_placeholders"], options["placeholder_syntaxes"]
        )
        if fresh is None:
            return BaseExtractor._projected(self, options)
        return project_checked(
            self._extract(options if fresh[0] else None, fresh[1]), options["include_tags"], options["tag_syntax"],
            self._native_tag_syntax(), options["unsupported_tags"], False, False, options["placeholder_syntaxes"],
        )

    def _extract(self, projection=None, syntaxes=None):
        """The raw units of the table, one per data row; with ``projection`` (the checked options
        of the reader projection, runtime placeholders on), with their placeholders projected
        under the dialect values ``syntaxes``, their tags not rendered."""
        started = self._start()
        if started is None:
            return
        layout, first_data, first_batch, batches = started
        try:
            target = ensure_single_target(layout, self._requested_target_locale)
            self._update_layout(layout, target)
            runs = self._numbered_batches(first_data, first_batch, batches)
            if projection is not None and target is None and any(layout.target_columns):
                # Per-locale targets: the projection runs on the finished units.
                build = _row_plan(layout, self._FORMAT_LABEL, target).build
                yield from project_checked(
                    (item for index, batch in runs for item in build(batch, index)), False,
                    projection["tag_syntax"], self._native_tag_syntax(), projection["unsupported_tags"],
                    True, projection["inline_placeholders"], projection["placeholder_syntaxes"])
                return
            plan = _row_plan(layout, self._FORMAT_LABEL, target, None if projection is None else (syntaxes,))
            build = plan.build
            for index, batch in runs:
                items = build(batch, index)
                yield from items
                if len(items) < len(batch):
                    raise ValueError(plan.failure())
        finally:
            batches.close()

    def extract_target_rows(self):
        """Every data row seen once per target column: {locale: (unit key, Data)}."""
        started = self._start()
        if started is None:
            return
        layout, first_data, first_batch, batches = started
        try:
            self._update_layout(layout, layout.target_locale)
            locales = tuple(layout.target_columns)
            plans = [_row_plan(layout, self._FORMAT_LABEL, locale).build for locale in locales]
            for index, batch in self._numbered_batches(first_data, first_batch, batches):
                per_locale = [build(batch, index) for build in plans]
                for position in range(len(batch)):
                    yield {locale: items[position] for locale, items in zip(locales, per_locale)}
        finally:
            batches.close()

    def extract_targets(self):
        """{target locale: {unit key: Data}} over the whole table."""
        result = {}
        for row in self.extract_target_rows():
            for locale, (key, unit) in row.items():
                result.setdefault(locale, {})[key] = unit
        if self.layout is not None:
            for locale in self.layout.target_columns:
                result.setdefault(locale, {})
        return result

    def _update_layout(self, layout, target_locale):
        """Copy the header fields of a resolved layout, narrowed to ``target_locale`` if given."""
        if not isinstance(layout, ResolvedTabularLayout):
            raise type_error("varnu.tabular.ResolvedTabularLayout", layout)
        check_str_or_none(target_locale)
        self.layout = layout
        self.source_locale = layout.source_locale
        self.target_locale = target_locale
        self.target_locales = (target_locale,) if target_locale else tuple(layout.target_locales)
        self.source_language = layout.source_language
        self.target_language = parse_base_lang(target_locale) if target_locale else None
        self.target_languages = (
            (parse_base_lang(target_locale),) if target_locale else tuple(layout.target_languages)
        )
