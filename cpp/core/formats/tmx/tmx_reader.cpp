#include "core/formats/tmx/tmx_reader.hpp"

#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/formats/po/vocabulary.hpp"
#include "core/formats/tmx/units.hpp"
#include "core/formats/tmx/vocabulary.hpp"
#include "core/interchange/keyed_pairs.hpp"
#include "core/interchange/messages.hpp"
#include "core/text/escape.hpp"
#include "core/xml/xml_events.hpp"

namespace varnu::tmx {

using interchange::DocumentHeader;
using interchange::ReaderOptions;
using interchange::Record;
using interchange::RecordSource;
using interchange::TextPairs;

namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

enum class Mode { Full, Text, TextWithStatus };

Mode parse_mode(const std::string& mode) {
  if (mode == "full") return Mode::Full;
  if (mode == "text") return Mode::Text;
  if (mode == "text_status") return Mode::TextWithStatus;
  throw TmxError(varnu::ErrorCode::Caller, interchange::messages::unknown_mode("TMX", mode));
}

using xml::XmlEvents;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Lower case, then spaces and hyphens as underscores.
std::string normalize_key(std::string_view text) {
  std::string out = lower(text);
  for (auto& c : out)
    if (c == ' ' || c == '-') c = '_';
  return out;
}


std::string quoted_path(const std::string& path) { return interchange::messages::file_label("TMX", path); }

[[noreturn]] void raise(varnu::ErrorCode code, const std::string& message, const varnu::Position& where) {
  throw TmxError(code, message, where);
}

struct Variant {
  std::string lang;
  bool has_seg = false;
  std::string text;
};

class TmxSource final : public RecordSource {
 public:
  explicit TmxSource(const ReaderOptions& options)
      : mode_(parse_mode(options.mode)),
        path_(options.path),
        // The parse runs ahead on a thread of its own while units are read from its events.
        stream_(options.path, quoted_path(options.path), &raise, XmlEvents::Parse::OnOwnThread),
        requested_target_(options.target_language.has_value()) {
    if (options.source_language) native_source_ = *options.source_language;
    if (options.target_language) native_target_ = *options.target_language;
    open_document();
    if (native_source_.empty() || native_target_.empty()) look_ahead();
    settle_languages();
    registered_targets_.insert(header_.target_locales.begin(), header_.target_locales.end());
  }

  bool next(Record& out) override {
    if (!at_unit_ && !find_unit()) return false;
    at_unit_ = false;
    read_unit(out);
    return true;
  }

  const DocumentHeader& header() const override { return header_; }
  void keep_elements() override { keep_elements_ = true; }

 private:
  struct Scope {
    int depth;
    TextPairs declarations;  // (attribute name, URI): "xmlns" or "xmlns:prefix"
  };

  // The root must be `tmx`; the header is read, and the stream stops at the first unit.
  void open_document() {
    bool root = false;
    while (!root && stream_.read()) root = stream_.is_element();
    if (!root) throw TmxError(varnu::ErrorCode::Corrupt, interchange::messages::no_root_element(quoted_path(path_), "TMX"));
    if (stream_.local_name() != "tmx")
      throw TmxError(varnu::ErrorCode::Corrupt,
                     interchange::messages::wrong_root_element(quoted_path(path_), "TMX", stream_.name()));
    note_scope();
    header_.extensions = {{"input_format", "tmx"}};
    if (stream_.empty_element()) return;
    while (find_element()) {
      if (stream_.local_name() == "tu") {
        at_unit_ = true;
        return;
      }
      if (stream_.local_name() == "header" && !header_seen_) read_header();
    }
  }

  // Advances to the next element start outside any unit; false at the end of the document.
  bool find_element() {
    while (stream_.read()) {
      if (!stream_.is_element()) continue;
      note_scope();
      return true;
    }
    return false;
  }

  bool find_unit() {
    while (find_element())
      if (stream_.local_is("tu")) return true;
    return false;
  }

  // Keeps the namespace declarations of the elements around the units, so that each unit's
  // fragment can declare what its names rely on.
  void note_scope() {
    const int depth = stream_.depth();
    while (!scopes_.empty() && scopes_.back().depth >= depth) {
      scopes_.pop_back();
      in_scope_stale_ = true;
    }
    // Nearly every element here, each unit among them, declares nothing.
    if (stream_.empty_element() || stream_.current().declaration_count == 0) return;
    Scope scope{depth, {}};
    stream_.attributes([&](std::string_view name, std::string_view value, bool declaration) {
      if (declaration) scope.declarations.emplace_back(std::string(name), std::string(value));
    });
    if (!scope.declarations.empty()) {
      scopes_.push_back(std::move(scope));
      in_scope_stale_ = true;
    }
  }

  // The declarations in scope around the units, nearest first, one per prefix, indexed by URI.
  void index_in_scope() {
    in_scope_.clear();
    by_uri_.clear();
    std::unordered_set<std::string_view> prefixes;
    for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
      for (const auto& declaration : scope->declarations) {
        if (!prefixes.insert(declaration.first).second) continue;
        by_uri_[declaration.second].push_back(in_scope_.size());
        in_scope_.push_back(&declaration);
      }
    }
    in_scope_stale_ = false;
  }

  void read_header() {
    header_seen_ = true;
    auto attribute = [&](std::string_view name) {
      return std::string(stream_.attribute(name).value_or(std::string_view()));
    };
    std::string tool = attribute("creationtool");
    if (tool.empty()) tool = "unknown_origin";
    const std::string version = attribute("creationtoolversion");
    std::string origin = version.empty() ? tool : tool + " " + version;
    const auto strip = [](std::string& text) {
      const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
      while (!text.empty() && space(text.back())) text.pop_back();
      std::size_t start = 0;
      while (start < text.size() && space(text[start])) ++start;
      text.erase(0, start);
    };
    strip(origin);
    header_.export_origin = origin;
    header_.export_timestamp = attribute("creationdate");
    TextPairs& ext = header_.extensions;
    ext.clear();
    ext.emplace_back("input_format", "tmx");
    for (const HeaderAttribute& header : kHeaderAttributes) {
      // The tool as filed: "unknown_origin" for a header that names none.
      const std::string value = header.attribute == "creationtool" ? tool : attribute(header.attribute);
      if (!value.empty()) ext.emplace_back(header.key, value);
    }
    std::string srclang = attribute("srclang");
    if (srclang == "*all*") srclang.clear();
    header_srclang_ = srclang;
    header_tgtlang_ = attribute("tgtlang");
    if (stream_.empty_element()) return;

    const int depth = stream_.depth();
    interchange::KeyedPairs keyed(std::move(ext));
    std::optional<std::pair<std::string, std::string>> child;  // (key, text) being read
    bool prop = false;
    bool collecting = false;
    auto finish_child = [&] {
      if (child && (prop || !child->second.empty())) keyed.set(std::move(child->first), std::move(child->second));
      child.reset();
      collecting = false;
    };
    while (stream_.read()) {
      if (stream_.is_end(depth)) break;
      const int at = stream_.depth();
      if (at == depth + 1 && stream_.is_element()) {
        finish_child();
        prop = stream_.local_name() == "prop";
        std::string key;
        if (prop) {
          const auto type = stream_.attribute("type");
          key = "property." + normalize_key(type && !type->empty() ? *type : "unknown");
        } else {
          key = "property." + normalize_key(stream_.local_name());
        }
        child.emplace(std::move(key), std::string());
        collecting = !stream_.empty_element();
        if (!collecting) finish_child();
      } else if (at == depth + 1 && stream_.is_end_element()) {
        finish_child();
      } else if (at == depth + 2 && collecting) {
        // The text before the child's first node of another kind.
        if (stream_.is_text()) child->second.append(stream_.value());
        else collecting = false;
      }
    }
    finish_child();
    ext = keyed.take();
  }

  // Languages still missing after the header come from the first units that name them, read
  // by a second pass over the head of the file that stops as soon as both are known.
  void look_ahead() {
    if (!native_source_.empty() && !native_target_.empty()) return;
    if (native_source_.empty()) native_source_ = header_srclang_;
    if (native_target_.empty()) native_target_ = header_tgtlang_;
    if (!native_source_.empty() && !native_target_.empty()) return;
    try {
      XmlEvents scan(path_, quoted_path(path_), &raise);
      int tu_depth = -1;
      std::vector<std::string> langs;
      while (scan.read()) {
        if (tu_depth < 0) {
          if (scan.is_element() && scan.local_name() == "tu" && !scan.empty_element()) {
            tu_depth = scan.depth();
            langs.clear();
          }
          continue;
        }
        if (scan.is_end(tu_depth)) {
          tu_depth = -1;
          if (languages_from_unit(langs)) return;
        } else if (scan.is_element() && scan.depth() == tu_depth + 1 && scan.local_name() == "tuv") {
          auto lang = scan.xml_lang();
          if (!lang || lang->empty()) lang = scan.attribute("lang");
          if (lang && !lang->empty()) langs.emplace_back(*lang);
        }
      }
    } catch (const TmxError&) {
      // The main pass reports the fault where it lies.
    }
  }

  // True once both languages are known.
  bool languages_from_unit(const std::vector<std::string>& langs) {
    if (native_source_.empty() && !langs.empty()) native_source_ = langs.front();
    if (native_target_.empty()) {
      for (const auto& lang : langs) {
        if (!same_base(lang, native_source_)) {
          native_target_ = lang;
          target_from_units_ = true;
          break;
        }
      }
    }
    return !native_source_.empty() && !native_target_.empty();
  }

  static bool same_base(const std::string& a, const std::string& b) {
    return !a.empty() && !b.empty() && base_language(a) == base_language(b);
  }

  void settle_languages() {
    if (!native_source_.empty()) {
      header_.source_locale = canonical_locale(native_source_);
      header_.source_language = base_language(*header_.source_locale);
    }
    // A target met in the first units is not one the file selects: the header names it only
    // once the whole file proves it the only one (register_target).
    if (!native_target_.empty() && !target_from_units_) {
      header_.target_locale = canonical_locale(native_target_);
      header_.target_language = base_language(*header_.target_locale);
      header_.target_locales = {*header_.target_locale};
      header_.target_languages = {*header_.target_language};
    }
    source_base_ = base_language(native_source_);
    target_base_ = base_language(native_target_);
  }

  // What the reading decided about a language as written. A file names a handful; one that names
  // a new language in every unit costs a canonicalisation each past the bound, never a search
  // that grows with the languages seen.
  struct Language {
    std::string lang;  // as written
    std::string locale;
    bool source;
    bool requested_target;
    bool registered = false;  // among the header's target locales
  };

  Language& language(const std::string& lang) {
    for (Language& known : languages_)
      if (known.lang == lang) return known;
    if (languages_.size() >= kMaxKeptLocaleSpellings) languages_.clear();
    std::string locale = canonical_locale(lang);
    const bool source = is_source(locale);
    const bool requested = is_requested_target(locale);
    return languages_.emplace_back(Language{lang, std::move(locale), source, requested});
  }

  bool is_source(const std::string& locale) {
    if (locale.empty()) return false;
    if (header_.source_locale && !header_.source_locale->empty())
      return resolves(*header_.source_locale, locale, resolved_source_);
    return base_language(locale) == source_base_;
  }

  bool is_requested_target(const std::string& locale) {
    if (locale.empty()) return false;
    if (header_.target_locale && !header_.target_locale->empty())
      return resolves(*header_.target_locale, locale, resolved_target_);
    return base_language(locale) == target_base_;
  }

  // Whether the file's `locale` is the one a language asked for (`wanted`) names; an ambiguous
  // request is a fault naming both locales.
  bool resolves(const std::string& wanted, const std::string& locale, std::string& resolved) {
    const std::string before = resolved;
    const Resolution resolution = resolve_locale(wanted, locale, resolved);
    if (resolution != Resolution::Ambiguous) return resolution == Resolution::Named;
    throw TmxError(varnu::ErrorCode::Caller, interchange::messages::several_locales(quoted_path(path_), wanted,
                                                                                      before, locale));
  }

  void register_target(Language& language) {
    if (language.registered) return;
    language.registered = true;
    const std::string& locale = language.locale;
    if (!registered_targets_.insert(locale).second) return;
    auto& locales = header_.target_locales;
    locales.push_back(locale);
    header_.target_languages.push_back(base_language(locale));
    if (locales.size() == 1) {
      header_.target_locale = locale;
      header_.target_language = header_.target_languages.front();
    } else {
      header_.target_locale.reset();
      header_.target_language.reset();
    }
  }

  // --- one unit, read from its events ------------------------------------------------------

  using Event = XmlEvents::Event;
  using Kind = XmlEvents::Kind;

  // Does a `prop` of this type make the unit complex in the current mode?
  bool prop_needs_element(const std::optional<std::string_view>& type) const {
    if (mode_ == Mode::Full) return true;
    if (!type) return false;
    // Types that are not ASCII are left to the element reader, whose case rules are Unicode's.
    if (!is_ascii(*type)) return true;
    const std::string lowered = lower(*type);
    if (lowered.rfind(po::kGettextPropPrefix, 0) == 0) return true;
    return mode_ == Mode::TextWithStatus && is_status_prop(lowered);
  }

  static void write_name(std::string& out, const Event& e) {
    if (e.prefix != nullptr) {
      out += e.prefix;
      out += ':';
    }
    out += e.local;
  }

  static void write_declaration(std::string& out, const char* prefix, std::string_view href) {
    out += prefix == nullptr ? " xmlns" : " xmlns:";
    out += XmlEvents::view(prefix);
    out += "=\"";
    escape::append_xml_attribute(out, href);
    out += '"';
  }

  // An element start whose end event follows at once has no content: written as `<name/>`.
  bool childless(std::size_t index, std::size_t last) const {
    const Event& e = stream_.at(index);
    return e.empty || (index < last && stream_.at(index + 1).kind == Kind::End);
  }

  // Whether a name among the unit's events [first, last] uses a namespace other than the XML
  // one, or an element declares one.
  bool namespaced(std::size_t first, std::size_t last) const {
    for (std::size_t i = first; i <= last; ++i) {
      const Event& e = stream_.at(i);
      if (e.kind != Kind::Start) continue;
      if (e.uri != nullptr || e.declaration_count != 0) return true;
      const XmlEvents::Attribute* attributes = stream_.attributes_of(e);
      for (std::uint32_t a = 0; a < e.attribute_count; ++a)
        if (attributes[a].uri != nullptr && XmlEvents::view(attributes[a].uri) != kXmlNamespace) return true;
    }
    return false;
  }

  // The unit's events [first, last] as XML text, declaring the namespaces its ancestors bring
  // into scope.
  void write_unit(std::size_t first, std::size_t last) {
    markup_.clear();
    for (std::size_t i = first; i <= last; ++i) {
      const Event& e = stream_.at(i);
      switch (e.kind) {
        case Kind::Start: {
          markup_ += '<';
          write_name(markup_, e);
          const XmlEvents::Declaration* declarations = stream_.declarations_of(e);
          for (std::uint32_t d = 0; d < e.declaration_count; ++d)
            write_declaration(markup_, declarations[d].prefix, XmlEvents::view(declarations[d].uri));
          if (i == first) write_inherited_declarations(first, last);
          const XmlEvents::Attribute* attributes = stream_.attributes_of(e);
          for (std::uint32_t a = 0; a < e.attribute_count; ++a) {
            const auto& attr = attributes[a];
            markup_ += ' ';
            if (attr.prefix != nullptr) {
              markup_ += attr.prefix;
              markup_ += ':';
            }
            markup_ += attr.local;
            markup_ += "=\"";
            escape::append_xml_attribute(markup_, stream_.text(attr.value));
            markup_ += '"';
          }
          if (childless(i, last)) {
            markup_ += "/>";
            if (!e.empty) ++i;
          } else {
            markup_ += '>';
          }
          break;
        }
        case Kind::End:
          markup_ += "</";
          write_name(markup_, e);
          markup_ += '>';
          break;
        case Kind::Text:
          escape::append_xml_text(markup_, stream_.text(e.text));
          break;
        case Kind::Comment:
          markup_ += "<!--";
          markup_ += stream_.text(e.text);
          markup_ += "-->";
          break;
        case Kind::Instruction:
          markup_ += "<?";
          markup_ += stream_.text(e.target);
          if (e.text.size != 0) {
            markup_ += ' ';
            markup_ += stream_.text(e.text);
          }
          markup_ += "?>";
          break;
      }
    }
  }

  // The declarations from the unit's ancestors for the namespaces its names use (every prefix
  // bound to such a namespace, nearest first), so a file that declares thousands of namespaces
  // around its units costs each unit only what it uses.
  void write_inherited_declarations(std::size_t first, std::size_t last) {
    if (scopes_.empty()) return;
    if (in_scope_stale_) index_in_scope();
    std::vector<std::size_t> picked;
    const auto use = [&](const char* uri) {
      if (uri == nullptr) return;
      const auto found = by_uri_.find(std::string_view(uri));
      if (found != by_uri_.end()) picked.insert(picked.end(), found->second.begin(), found->second.end());
    };
    for (std::size_t i = first; i <= last; ++i) {
      const Event& e = stream_.at(i);
      if (e.kind != Kind::Start) continue;
      use(e.uri);
      const XmlEvents::Attribute* attributes = stream_.attributes_of(e);
      for (std::uint32_t a = 0; a < e.attribute_count; ++a) use(attributes[a].uri);
    }
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    const Event& unit = stream_.at(first);
    const XmlEvents::Declaration* own_declarations = stream_.declarations_of(unit);
    for (const std::size_t index : picked) {
      const auto& [name, uri] = *in_scope_[index];
      const std::string_view prefix = name.size() > 6 ? std::string_view(name).substr(6) : std::string_view();
      bool own = false;
      for (std::uint32_t d = 0; d < unit.declaration_count && !own; ++d)
        own = XmlEvents::view(own_declarations[d].prefix) == prefix;
      if (own) continue;
      markup_ += ' ';
      markup_ += name;
      markup_ += "=\"";
      escape::append_xml_attribute(markup_, uri);
      markup_ += '"';
    }
  }

  Variant& next_variant() {
    if (variants_used_ == variants_.size()) {
      ++variants_used_;
      return variants_.emplace_back();
    }
    Variant& v = variants_[variants_used_++];
    v.lang.clear();
    v.has_seg = false;
    // As a record keeps its room (Record::clear): not that of a rare large text.
    if (v.text.capacity() > Record::kKeptTextRoom) std::string().swap(v.text);
    else v.text.clear();
    return v;
  }

  void read_unit(Record& out) {
    stream_.hold();
    const int depth = stream_.depth();
    variants_used_ = 0;
    bool complex = false;
    // Which attribute is the `tuid`: its value is looked up once the unit's events are read,
    // since reading on may move the stream's text.
    std::optional<std::uint32_t> tuid_at;
    {
      const Event& unit = stream_.current();
      const XmlEvents::Attribute* attributes = stream_.attributes_of(unit);
      const bool full = mode_ == Mode::Full;
      for (std::uint32_t a = 0; a < unit.attribute_count; ++a) {
        if (attributes[a].uri != nullptr) continue;
        const char* name = attributes[a].local;
        if (XmlEvents::same_name(name, "tuid")) {
          if (!tuid_at) tuid_at = a;
        } else if (full && !complex) {
          complex = std::any_of(kMetadataAttributes.begin(), kMetadataAttributes.end(),
                                [&](std::string_view metadata) { return XmlEvents::same_name(name, metadata); });
        }
      }
    }
    if (!stream_.empty_element()) {
      // The variant being read, and whether its first `seg` is open.
      Variant* variant = nullptr;
      bool in_seg = false;
      while (stream_.read()) {
        // Read once per event: the stream does not change until the next read().
        const Event& e = stream_.current();
        if (e.kind == Kind::End && e.depth == depth) break;
        const int at = e.depth;
        if (at == depth + 1) {
          variant = nullptr;
          if (e.kind != Kind::Start) continue;
          if (XmlEvents::same_name(e.local, "prop")) {
            complex = complex || prop_needs_element(stream_.attribute("type"));
          } else if (XmlEvents::same_name(e.local, "note")) {
            complex = complex || mode_ == Mode::Full;
          } else if (XmlEvents::same_name(e.local, "tuv")) {
            variant = &next_variant();
            if (auto lang = stream_.xml_lang()) variant->lang = *lang;
            if (variant->lang.empty()) variant->lang = stream_.attribute("lang").value_or(std::string_view());
          }
        } else if (at == depth + 2 && variant != nullptr) {
          if (e.kind == Kind::Start && !variant->has_seg && XmlEvents::same_name(e.local, "seg")) {
            variant->has_seg = true;
            in_seg = !e.empty;
          } else if (e.kind == Kind::End) {
            in_seg = false;
          }
        } else if (at == depth + 3 && in_seg) {
          // Inline markup, a comment or a processing instruction needs the element reader.
          // A complex unit's texts are its element's: none is gathered once the unit is known to be one.
          if (e.kind != Kind::Text) complex = true;
          else if (!complex) variant->text.append(stream_.text(e.text));
        }
      }
    }
    const std::size_t first = stream_.held_from();
    const std::size_t last = stream_.position();
    std::optional<std::string_view> tuid;
    if (tuid_at) tuid = stream_.text(stream_.attributes_of(stream_.at(first))[*tuid_at].value);

    out.unit_id = tmx::unit_id(tuid, generated_);
    out.extensions.emplace_back("unit_id", tuid ? std::string(*tuid) : std::string());
    out.complex = complex;
    // Every variant but the source is a target, as in nearly every unit.
    if (!complex && !requested_target_ && variants_used_ > 1) out.targets.reserve(variants_used_ - 1);
    for (std::size_t i = 0; i < variants_used_; ++i) {
      Variant& v = variants_[i];
      // Not kept past this variant: the next lookup may drop it.
      Language* known = v.lang.empty() ? nullptr : &language(v.lang);
      const std::string& locale = known == nullptr ? v.lang : known->locale;
      const bool source = known != nullptr && known->source;
      if (requested_target_ && !source && !(known != nullptr && known->requested_target)) continue;
      if (!v.has_seg) continue;
      if (complex) {
        if (!source && !requested_target_ && !locale.empty()) register_target(*known);
      } else if (source) {
        // Swapped, not moved: the variant takes the cleared record's room for the next unit.
        out.source.swap(v.text);
      } else if (requested_target_) {
        out.target.emplace().swap(v.text);
      } else if (!locale.empty()) {
        register_target(*known);
        out.targets.emplace_back(locale, std::string()).second.swap(v.text);
      }
    }
    if (out.target && out.target->empty()) out.target.reset();
    if (complex) {
      // The unit's element in a tree of its own, so that its reader need not parse the markup
      // again, and no markup is written: a reader that wants text serialises the tree. Only for
      // a unit whose names use no namespace but the XML one: a tree of its own would declare
      // borrowed namespaces its own way, where the markup declares what the unit's names rely
      // on.
      if (keep_elements_ && !namespaced(first, last)) {
        out.element = stream_.element(first, last);
      } else {
        write_unit(first, last);
        out.markup = std::move(markup_);
        markup_ = std::string();
      }
    }
    stream_.release();
  }

  Mode mode_;
  std::string path_;
  XmlEvents stream_;
  bool requested_target_;
  std::string native_source_;
  std::string native_target_;
  std::string source_base_;
  std::string target_base_;
  std::string header_srclang_;
  std::string header_tgtlang_;
  bool target_from_units_ = false;
  std::string resolved_source_;
  std::string resolved_target_;
  bool header_seen_ = false;
  bool at_unit_ = false;
  std::uint64_t generated_ = 0;
  DocumentHeader header_;
  std::vector<Scope> scopes_;
  std::vector<const std::pair<std::string, std::string>*> in_scope_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_uri_;
  bool in_scope_stale_ = false;
  // The unit's variants: the first variants_used_, read into those of the units before so that
  // their texts keep their room.
  std::vector<Variant> variants_;
  std::size_t variants_used_ = 0;
  std::string markup_;
  bool keep_elements_ = false;
  // A file names few languages: a short list beats hashing.
  std::vector<Language> languages_;
  // The header's target locales, for a file that names many.
  std::unordered_set<std::string> registered_targets_;
};

}  // namespace

std::unique_ptr<RecordSource> open_record_source(const ReaderOptions& options) {
  return std::make_unique<TmxSource>(options);
}

}  // namespace varnu::tmx
