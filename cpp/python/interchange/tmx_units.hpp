#pragma once
// The complex units of a whole TMX document, built natively: the unit's element (parsed from
// its fragment without the GIL) read into Data records exactly as the Python extractor reads
// it. A unit of a shape this builder leaves to the extractor (text whose case or white space
// needs Unicode's rules) is reported as not built, and the caller hands it to the extractor's
// element reader.

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <pybind11/pybind11.h>

#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>

#include "common/bindings.hpp"

namespace varnu::pyinterchange {

namespace py = pybind11;

// One parser context for many fragments, so that each parse reuses its buffers.
class FragmentParser {
 public:
  FragmentParser();
  ~FragmentParser();
  FragmentParser(const FragmentParser&) = delete;
  FragmentParser& operator=(const FragmentParser&) = delete;
  xmlDocPtr parse(const std::string& markup);

 private:
  xmlParserCtxtPtr context_;
};

// A unit's fragment parsed into a libxml2 document (network off, entities unexpanded).
struct FragmentDoc {
  xmlDocPtr doc = nullptr;
  FragmentDoc(FragmentParser& parser, const std::string& markup);
  // The element a record source already copied out.
  explicit FragmentDoc(std::shared_ptr<xmlDoc> element) : doc(element.get()), kept_(std::move(element)) {}
  FragmentDoc(const FragmentDoc&) = delete;
  FragmentDoc& operator=(const FragmentDoc&) = delete;
  FragmentDoc(FragmentDoc&& other) noexcept : doc(other.doc), kept_(std::move(other.kept_)) { other.doc = nullptr; }
  ~FragmentDoc();

 private:
  std::shared_ptr<xmlDoc> kept_;
};

struct UnitContext {
  std::string mode;  // "full", "text", "text_status"
  std::optional<std::string> source_locale;
  std::optional<std::string> target_locale;
  std::string source_base;
  std::string target_base;
  bool requested_target = false;
  std::string domain;
  // The extractor's target registration, told of each target locale a complex unit names (the
  // extractor's own reading registers exactly those).
  py::object register_target;
};

class TmxUnitBuilder {
 public:
  TmxUnitBuilder(const pybind::ModelClasses& model, UnitContext context);
  ~TmxUnitBuilder();

  // The unit's Data, or None when the extractor must read it.
  py::object build(const FragmentDoc& fragment);
  // A unit read without its element ends any plural group.
  void end_plural_group() {
    open_root_.reset();
    opened_group_ = false;
  }

  // What the extractor needs to go on where this builder stopped: the plural roots in its
  // registry's form, the open group and the count of units read without a `tuid`.
  py::dict plural_roots() const;
  py::object open_plural_root() const;
  long generated_ids() const { return generated_; }
  // The plural group the last unit built belongs to while that group can still grow (null
  // otherwise), and whether that unit began it.
  const std::string* open_plural_root_key() const { return open_root_ ? &*open_root_ : nullptr; }
  bool opened_plural_group() const { return opened_group_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<std::string> open_root_;
  bool opened_group_ = false;
  long generated_ = 0;
};

}  // namespace varnu::pyinterchange
