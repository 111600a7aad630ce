/*
 * Parses markup fragments into libxml2 trees and writes a tree's root back as text. One parser
 * context serves many parses, while each resulting document belongs to its FragmentDoc, not to the
 * parser.
 */
#include "core/xml/fragment.hpp"

#include <memory>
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
  // A kept tree is released by its shared_ptr, so freeing it here too would be a double free; a
  // moved-from object has a null `doc`.
  if (doc != nullptr && !kept_) xmlFreeDoc(doc);
}

std::string serialised_root(const xmlDoc* doc) {
  xmlDoc* tree = const_cast<xmlDoc*>(doc);  // only read
  std::unique_ptr<xmlBuffer, void (*)(xmlBufferPtr)> buffer(xmlBufferCreate(), xmlBufferFree);
  if (buffer == nullptr || xmlNodeDump(buffer.get(), tree, xmlDocGetRootElement(tree), 0, 0) < 0)
    throw std::bad_alloc();
  // The string copies the bytes before the buffer that owns them is freed.
  return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                     static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

}  // namespace varnu::xml
