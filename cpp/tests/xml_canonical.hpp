#pragma once
// A document as libxml2 reads it and writes it again, for tests: two spellings of the same
// document come out equal.

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

namespace varnu::testing {

inline std::string canonical_xml(const std::string& xml) {
  xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET);
  if (doc == nullptr) return "unparsable";
  xmlChar* out = nullptr;
  int size = 0;
  xmlDocDumpMemoryEnc(doc, &out, &size, "UTF-8");
  std::string s(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
  xmlFree(out);
  xmlFreeDoc(doc);
  return s;
}

}  // namespace varnu::testing
