"""The DOCX and PPTX entry points, forwarded to the Office backend when it is installed."""

from __future__ import annotations

from varnu._typecheck import (
    check_bool,
    check_exact,
    check_instance_or_none,
    check_str,
    check_str_or_none,
    qualified_name,
)
from varnu.importers import _named_here
from varnu.importers._roads import _named
from varnu.types.content import TagSyntax, UnsupportedTagPolicy


def _check_office(source_locale, target_locale, options, flags, tag_syntax, unsupported_tags):
    check_str(source_locale)
    check_str_or_none(target_locale)
    if options is not None:
        _office_function("import_docx")
        from varnu.office.options import OfficeImportOptions

        check_instance_or_none(options, OfficeImportOptions, "%s or None" % qualified_name(OfficeImportOptions))
    for flag in flags:
        check_bool(flag)
    check_exact(tag_syntax, TagSyntax)
    check_exact(unsupported_tags, UnsupportedTagPolicy)


_NO_BACKEND = "Office files cannot be imported yet: no Office backend"


def _office_function(name):
    import importlib

    try:
        module = importlib.import_module("varnu.office")
    except ModuleNotFoundError as error:
        if error.name != "varnu.office":
            raise
        raise NotImplementedError(_NO_BACKEND) from None
    try:
        return getattr(module, name)
    except AttributeError:
        # The package holds the Office records and options before its backend is built.
        raise NotImplementedError(_NO_BACKEND) from None


def _office_entry(name, has_progress, default_progress):
    def entry(filepath, source_locale="", target_locale=None, *, options=None, progress=default_progress,
              include_tags=False, tag_syntax=TagSyntax.NATIVE, unsupported_tags=UnsupportedTagPolicy.ERROR,
              runtime_placeholders=True, inline_placeholders=True, placeholder_syntaxes=None):
        _check_office(source_locale, target_locale, options,
                      (progress, include_tags, runtime_placeholders, inline_placeholders),
                      tag_syntax, unsupported_tags)
        extra = {"progress": progress} if has_progress else {}
        return _office_function(name)(
            filepath, source_locale, target_locale, options=options, **extra, include_tags=include_tags,
            tag_syntax=tag_syntax, unsupported_tags=unsupported_tags, runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders, placeholder_syntaxes=placeholder_syntaxes,
        )

    return _named(name, entry)


import_docx = _office_entry("import_docx", True, True)

stream_docx = _office_entry("stream_docx", True, False)

import_docx_async = _office_entry("import_docx_async", False, False)

import_pptx = _office_entry("import_pptx", True, True)

stream_pptx = _office_entry("stream_pptx", True, False)

import_pptx_async = _office_entry("import_pptx_async", False, False)


def _office_unchecked(name):
    # The Office backend's entry point checks what it is given, as it does for every caller.
    def run(projection, *arguments, **keywords):
        return _office_function(name)(*arguments, **keywords, **projection)
    return run


_named_here(globals())
