"""The shape an Office backend has: the five operations through which packages are read into
documents and translations written back. Backends meet it by shape, not by deriving from it."""

from typing import AsyncIterator, Iterator, Optional, Protocol, Tuple, Union

from varnu.data.structure import BaseStructure, Data, StreamingStructure
from varnu.office.models import DocumentSink, DocumentSource, OfficeExportResult
from varnu.office.options import OfficeExportOptions, OfficeImportOptions
from varnu.types.content import TagSyntax, UnsupportedTagPolicy

__all__ = ["ExtractItem", "OfficeBackendProtocol"]

ExtractItem = Tuple[str, Data]


class OfficeBackendProtocol(Protocol):
    def __new__(cls, *args, **kwargs):
        # An interface only: neither it nor a class derived from it makes a backend, whatever
        # `__init__` the derived class brings.
        raise TypeError("%s cannot be instantiated" % cls.__name__)

    def extract(self, source: DocumentSource, file_format: str, source_locale: str,
                target_locale: Optional[str], options: Optional[OfficeImportOptions] = None, *,
                include_tags: bool = False, tag_syntax: TagSyntax = TagSyntax.NATIVE,
                unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
                runtime_placeholders: bool = True, inline_placeholders: bool = True,
                placeholder_syntaxes=None) -> Iterator[ExtractItem]:
        ...

    def stream(self, source: DocumentSource, file_format: str, source_locale: str,
               target_locale: Optional[str], options: Optional[OfficeImportOptions] = None,
               progress: bool = False, *, include_tags: bool = False, tag_syntax: TagSyntax = TagSyntax.NATIVE,
               unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
               runtime_placeholders: bool = True, inline_placeholders: bool = True,
               placeholder_syntaxes=None) -> StreamingStructure:
        ...

    def extract_async(self, source: DocumentSource, file_format: str, source_locale: str,
                      target_locale: Optional[str], options: Optional[OfficeImportOptions] = None, *,
                      include_tags: bool = False, tag_syntax: TagSyntax = TagSyntax.NATIVE,
                      unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
                      runtime_placeholders: bool = True, inline_placeholders: bool = True,
                      placeholder_syntaxes=None) -> AsyncIterator[ExtractItem]:
        ...

    def import_document(self, source: DocumentSource, file_format: str, source_locale: str,
                        target_locale: Optional[str], options: Optional[OfficeImportOptions] = None,
                        progress: bool = True, *, include_tags: bool = False,
                        tag_syntax: TagSyntax = TagSyntax.NATIVE,
                        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
                        runtime_placeholders: bool = True, inline_placeholders: bool = True,
                        placeholder_syntaxes=None) -> BaseStructure:
        ...

    def reinsert(self, document: Union[BaseStructure, StreamingStructure], output: DocumentSink,
                 file_format: str, source_document: Optional[DocumentSource] = None,
                 target_locale: Optional[str] = None, options: Optional[OfficeExportOptions] = None, *,
                 resolve_placeholders: bool = True) -> OfficeExportResult:
        ...
