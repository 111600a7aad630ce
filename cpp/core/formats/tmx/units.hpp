#pragma once
// The TMX unit builder: a `tu` element read into a plain unit, with the rules of the element road
// (the host's lxml reading, which stays as its differential oracle): segments and their inline
// codes, properties, notes and metadata, the gettext data TMX carries, and the plural groups and
// generated ids the reading keeps in its PluralGroups. A unit whose text needs Unicode's case or
// white-space rules is not built; the element road reads it.

#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/interchange/plural_groups.hpp"
#include "core/interchange/unit.hpp"

namespace varnu::tmx {

struct UnitOptions {
  std::string mode = "full";  // "full", "text", "text_status"
  std::optional<std::string> source_locale;
  std::optional<std::string> target_locale;
  std::string source_base;
  std::string target_base;
  // Only the requested target language is read, as the unit's own target.
  bool requested_target = false;
  std::string domain;
};

// Spellings of xml:lang whose canonical form a builder keeps: a real memory names a handful, and
// a file with millions of distinct values costs a canonicalisation each past the bound, never
// memory.
inline constexpr std::size_t kMaxKeptLocaleSpellings = 256;

// A unit read from its element, with what it still needs of the reading's cross-unit state.
struct BuiltUnit {
  interchange::Unit unit;
  // Whether the unit is a gettext plural form; the rest holds for a form only.
  bool plural_form = false;
  // The group's root key; none when it is the unit's generated id.
  std::optional<std::string> root;
  std::string index;
  std::string msgid;  // the unit's own, empty when it names none
  std::string msgid_plural;
  // The unit has no `tuid`: it takes the next generated id.
  bool generated_id = false;
};

class UnitBuilder {
 public:
  explicit UnitBuilder(UnitOptions options);
  ~UnitBuilder();
  UnitBuilder(const UnitBuilder&) = delete;
  UnitBuilder& operator=(const UnitBuilder&) = delete;

  // The unit of `tu`, or nullopt when the element road must read it. Touches no cross-unit
  // state but the builder's own caches.
  std::optional<BuiltUnit> build(const xmlNode* tu);
  // The same into `out`, made there in place rather than moved in: whether there is a unit
  // (`out` is empty when there is none, and after a refusal).
  bool build_into(const xmlNode* tu, std::optional<BuiltUnit>& out);

  // Gives `built` its place among the reading's plural groups and generated ids, in the order
  // the units were read, and finishes its extensions.
  void settle(BuiltUnit& built, interchange::PluralGroups& groups) const;

  // How many spellings of xml:lang are kept now (at most kMaxKeptLocaleSpellings).
  std::size_t kept_locale_spellings() const { return locales_.size(); }

 private:
  UnitOptions options_;
  // As written -> canonical. A file names a handful: a short list beats a search tree.
  std::vector<std::pair<std::string, std::string>> locales_;
  // The file's locales the source and target languages asked for resolved to (resolve_locale).
  std::string resolved_source_;
  std::string resolved_target_;
};

}  // namespace varnu::tmx
