"""What a TMX file says about its document: languages, locales, origin and header extensions."""

from varnu._locales import base_language, canonical_locale
from varnu._typecheck import check_bool, check_str, check_str_or_none
from varnu.core.logger import logger
from varnu.parsers.tmx.header import TmxHeaderParser
from varnu.parsers.tmx.xml_utils import clear_element, element_children, iterparse_safe, local_name

__all__ = ["TmxParser"]

_XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"


def _base_lang(lang):
    return base_language(lang) if lang else ""


class TmxParser:
    """Base of the TMX reader: the document header and the locale services."""

    def __init__(
        self,
        tmx_file_path,
        source_language=None,
        target_language=None,
        domain=None,
        parse_header=True,
    ):
        check_str(tmx_file_path)
        check_str_or_none(source_language)
        check_str_or_none(target_language)
        check_str_or_none(domain)
        check_bool(parse_header)
        self.filepath = tmx_file_path
        self.domain = domain or ""
        self.native_source = source_language or ""
        self.native_target = target_language or ""
        self._requested_target_language = target_language is not None
        self.source_language = None
        self.source_locale = None
        self.target_language = None
        self.target_locale = None
        self.target_locales = ()
        self.target_languages = ()
        self.export_origin = ""
        self.export_timestamp = ""
        self.extensions = {}
        self.header_parser = TmxHeaderParser()
        self._parse_header = parse_header
        self._header_initialized = not parse_header
        if not parse_header:
            self._validate_and_set_languages()
        self.native_source_base = _base_lang(self.native_source)
        self.native_target_base = _base_lang(self.native_target)
        self._lang_base_cache = {}
        self._locale_cache = {}

    # --- header path ------------------------------------------------------------------------

    def _initialize_from_file(self):
        if self._header_initialized:
            return
        events = iterparse_safe(self.filepath, ("end",), tag=("{*}header", "{*}tu"))
        for _event, element in events:
            name = local_name(element.tag)
            if name == "header":
                self.initialize_from_header_element(element)
            elif name == "tu":
                self.initialize_from_tu_element(element)
            else:
                continue
            clear_element(element)
            if self.native_source and self.native_target:
                return

    def initialize_from_header_element(self, element):
        if self._header_initialized:
            return
        header = self.header_parser.parse(element)
        self.export_origin = header.origin
        self.export_timestamp = header.timestamp
        self.extensions.update(header.extensions)
        if self.native_source:
            if header.srclang and not self._compare_base_lang(self.native_source, header.srclang):
                logger.warning(
                    "Provided source '%s' mismatches header '%s'" % (self.native_source, header.srclang)
                )
        else:
            self.native_source = header.srclang
        if self.native_target:
            if header.tgtlang and not self._compare_base_lang(self.native_target, header.tgtlang):
                logger.warning(
                    "Provided target '%s' mismatches header '%s'" % (self.native_target, header.tgtlang)
                )
        else:
            self.native_target = header.tgtlang
        if self.native_source and self.native_target:
            self._finalize_header_initialization()

    def initialize_from_tu_element(self, element):
        if self._header_initialized:
            return
        self._initialize_missing_languages_from_tu(element)
        if self.native_source and self.native_target:
            self._finalize_header_initialization()

    def _finalize_header_initialization(self):
        self._header_initialized = True
        self._validate_and_set_languages()
        self.native_source_base = _base_lang(self.native_source)
        self.native_target_base = _base_lang(self.native_target)
        self._lang_base_cache.clear()
        self._locale_cache.clear()

    # --- languages ----------------------------------------------------------------------------

    def _compare_base_lang(self, lang1, lang2):
        if not lang1 or not lang2:
            return False
        return _base_lang(lang1) == _base_lang(lang2)

    def _base_lang(self, lang):
        return _base_lang(lang)

    def _cached_base_lang(self, lang):
        cache = self._lang_base_cache
        base = cache.get(lang)
        if base is None:
            base = cache[lang] = _base_lang(lang)
        return base

    def _initialize_missing_languages_from_tu(self, element):
        langs = [lang for lang in map(self._get_xml_lang, element_children(element, "tuv")) if lang]
        if not self.native_source and langs:
            self.native_source = langs[0]
        if self.native_target:
            return
        self.native_target = next(
            (lang for lang in langs if not self._compare_base_lang(lang, self.native_source)), ""
        )

    def _validate_and_set_languages(self):
        if self.native_source:
            self.source_language, self.source_locale = self._parse_locale_string(self.native_source)
        if self.native_target:
            self.target_language, self.target_locale = self._parse_locale_string(self.native_target)
            self.target_locales = (self.target_locale,)
            self.target_languages = (self.target_language,)

    def _parse_locale_string(self, lang_string):
        if not lang_string:
            raise ValueError("Cannot parse empty language string")
        return base_language(lang_string), canonical_locale(lang_string)

    def _canonical_locale(self, lang_string):
        cache = self._locale_cache
        locale = cache.get(lang_string)
        if locale is None:
            locale = cache[lang_string] = self._parse_locale_string(lang_string)[1]
        return locale

    def _get_xml_lang(self, element):
        return element.get(_XML_LANG) or element.get("lang") or ""
