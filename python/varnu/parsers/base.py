"""The shape every format reader (extractor) follows, written down once.

An extractor is constructed on a file, yields the file's units as (unit id, unit) pairs, exposes
the document header it found as plain attributes, and offers ``extract`` and ``extract_async``
with the same six projection options, which they check. Below each sits its unchecked road,
``_projected`` and ``_projected_async``, taking the options as one checked dictionary: the import
pipeline, which checked them at its own entry point, relies only on those two names. Readers may
derive from ``BaseExtractor`` to get all four from their raw ``_extract`` generator.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Iterator

from varnu._locales import base_language
from varnu._projection_options import check as check_projection, checked as checked_projection
from varnu._typecheck import (
    check_dict,
    check_str,
    check_str_or_none,
    checked_attribute,
)
from varnu.data.structure import Data
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

if TYPE_CHECKING:  # the bridge module is loaded by the first asynchronous extraction
    from varnu.parsers.async_bridge import AsyncExtractionBridge

__all__ = ["BaseExtractor", "DocumentReaderHeader", "ExtractItem", "checked_field"]

ExtractItem = tuple[str, Data]

# Items per hand-over of the asynchronous bridge unless a reader says otherwise.
DEFAULT_ASYNC_BATCH_SIZE = 128


def checked_field(name, check):
    """A header field stored in the slot ``_<name>``, its value checked at every assignment."""
    return checked_attribute("_" + name, check)


# The projection options' check, as the readers' entry points call it.
_check_options = check_projection


class BaseExtractor:
    """Both extraction entry points over a reader's raw item generator.

    A reader implements ``_extract()`` (raw items in file order) and ``_native_tag_syntax()``
    (the ``TagSyntax`` its raw units carry inline markup in), and sets ``_ASYNC_BATCH_SIZE`` when
    its asynchronous hand-over differs from the default.
    """

    _ASYNC_BATCH_SIZE = DEFAULT_ASYNC_BATCH_SIZE

    def _extract(self) -> Iterator[ExtractItem]:
        raise NotImplementedError

    def _native_tag_syntax(self):
        raise NotImplementedError

    def extract(
        self,
        *,
        include_tags=False,
        tag_syntax=TagSyntax.NATIVE,
        unsupported_tags=UnsupportedTagPolicy.ERROR,
        runtime_placeholders=True,
        inline_placeholders=True,
        placeholder_syntaxes=None,
    ) -> Iterator[ExtractItem]:
        """The projected items of the file, single pass, read from the first request on."""
        return self._projected(checked_projection(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
            placeholder_syntaxes,
        ))

    def extract_async(
        self,
        *,
        include_tags=False,
        tag_syntax=TagSyntax.NATIVE,
        unsupported_tags=UnsupportedTagPolicy.ERROR,
        runtime_placeholders=True,
        inline_placeholders=True,
        placeholder_syntaxes=None,
    ) -> AsyncExtractionBridge:
        """An asynchronous iterator over ``extract`` with the same options, stepped on workers."""
        return self._projected_async(checked_projection(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders,
            placeholder_syntaxes,
        ))

    # The two entry points below their check: ``options`` holds the six projection keywords as
    # the caller's entry point checked them. The import pipeline calls these.

    def _projected(self, options):
        from varnu.parsers.projection import project_checked

        return project_checked(
            self._extract(),
            options["include_tags"],
            options["tag_syntax"],
            self._native_tag_syntax(),
            options["unsupported_tags"],
            options["runtime_placeholders"],
            options["inline_placeholders"],
            options["placeholder_syntaxes"],
        )

    def _projected_async(self, options):
        from varnu.parsers.async_bridge import AsyncExtractionBridge

        return AsyncExtractionBridge(lambda: self._projected(options), batch_size=self._ASYNC_BATCH_SIZE)


class DocumentReaderHeader:
    """The header fields of a reader of one page or package, type-checked on every assignment.

    The locales come from the constructor; the languages are filled while reading, the export
    fields are never filled (the import pipeline reads them from every reader).
    """

    source_locale = checked_field("source_locale", check_str)
    target_locale = checked_field("target_locale", check_str_or_none)
    source_language = checked_field("source_language", check_str_or_none)
    target_language = checked_field("target_language", check_str_or_none)
    export_origin = checked_field("export_origin", check_str)
    export_timestamp = checked_field("export_timestamp", check_str)
    extensions = checked_field("extensions", check_dict)

    def _init_header(self, source_locale, target_locale, extensions):
        check_str(source_locale)
        check_str_or_none(target_locale)
        self._source_locale = source_locale
        self._target_locale = target_locale
        self._source_language = None
        self._target_language = None
        self._export_origin = ""
        self._export_timestamp = ""
        self._extensions = extensions

    def _base_language(self, locale):
        check_str(locale)
        return base_language(locale)

    def _fill_languages(self):
        """Each language from its locale, unless it is set already."""
        if self._source_locale and self._source_language is None:
            self.source_language = base_language(self._source_locale)
        if self._target_locale and self._target_language is None:
            self.target_language = base_language(self._target_locale)
