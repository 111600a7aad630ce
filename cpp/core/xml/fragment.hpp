#pragma once
// A unit's element as a libxml2 tree of its own: parsed from the serialised fragment a record
// carries, or the tree a record source already copied out.

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>

namespace varnu::xml {

// One parser context for many fragments, so that each parse reuses its buffers.
class FragmentParser {
 public:
  FragmentParser();
  ~FragmentParser();
  FragmentParser(const FragmentParser&) = delete;
  FragmentParser& operator=(const FragmentParser&) = delete;
  // Network off, entities unexpanded, no messages; null when the markup does not parse.
  xmlDocPtr parse(const std::string& markup);

 private:
  xmlParserCtxtPtr context_;
};

// A unit's fragment parsed into a document; `doc` is null for empty or broken markup.
struct FragmentDoc {
  xmlDocPtr doc = nullptr;
  FragmentDoc(FragmentParser& parser, const std::string& markup);
  // The element a record source already copied out.
  explicit FragmentDoc(std::shared_ptr<xmlDoc> element) : doc(element.get()), kept_(std::move(element)) {}
  FragmentDoc(const FragmentDoc&) = delete;
  FragmentDoc& operator=(const FragmentDoc&) = delete;
  FragmentDoc(FragmentDoc&& other) noexcept : doc(other.doc), kept_(std::move(other.kept_)) { other.doc = nullptr; }
  ~FragmentDoc();

  // The root element; null when there is none.
  const xmlNode* root() const { return doc == nullptr ? nullptr : xmlDocGetRootElement(doc); }

 private:
  std::shared_ptr<xmlDoc> kept_;
};

// The root element of `doc` written out as XML text, as libxml2 serialises it: what a reader of
// markup gets from a kept element, which it parses back to the same element.
std::string serialised_root(const xmlDoc* doc);

}  // namespace varnu::xml
