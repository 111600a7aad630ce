#include "core/xml/fragment.hpp"

#include <new>

namespace varnu::xml {

FragmentParser::FragmentParser() : context_(xmlNewParserCtxt()) {
  if (context_ == nullptr) throw std::bad_alloc();
}

FragmentParser::~FragmentParser() { xmlFreeParserCtxt(context_); }

xmlDocPtr FragmentParser::parse(const std::string& markup) {
  // Fragments are UTF-8 without a declaration, which is what the parser assumes.
  return xmlCtxtReadMemory(context_, markup.data(), static_cast<int>(markup.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOCDATA | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

FragmentDoc::FragmentDoc(FragmentParser& parser, const std::string& markup)
    : doc(markup.empty() ? nullptr : parser.parse(markup)) {}

FragmentDoc::~FragmentDoc() {
  if (doc != nullptr && !kept_) xmlFreeDoc(doc);
}

}  // namespace varnu::xml
