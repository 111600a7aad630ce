#include "core/formats/tmx/tmx_reader.hpp"

#include <fcntl.h>
#include <libxml/xmlreader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace varnu::tmx {

using interchange::DocumentHeader;
using interchange::ReaderOptions;
using interchange::Record;
using interchange::RecordSource;
using interchange::TextPairs;

namespace {

// Network off; no entity substitution, DTD loading or huge-document mode (libxml2's default
// limits on depth and text size stay in force).
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOCDATA;

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

enum class Mode { Full, Text, TextWithStatus };

Mode parse_mode(const std::string& mode) {
  if (mode == "full") return Mode::Full;
  if (mode == "text") return Mode::Text;
  if (mode == "text_status") return Mode::TextWithStatus;
  throw std::invalid_argument("Unknown TMX parse mode: " + mode);
}

std::string_view view(const xmlChar* text) {
  return text == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(text));
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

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

bool is_status_prop(std::string_view type) {
  if (type == "status" || type == "x-status") return true;
  return type.size() >= 2 && type.substr(0, 2) == "x-" && type.size() >= 7 &&
         type.substr(type.size() - 7) == "-status";
}

void set_entry(TextPairs& entries, std::string key, std::string value) {
  for (auto& entry : entries) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries.emplace_back(std::move(key), std::move(value));
}

void escape(std::string& out, std::string_view text, bool attribute) {
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;
      case '"': attribute ? out += "&quot;" : out += c; break;
      case '\n': attribute ? out += "&#10;" : out += c; break;
      case '\t': attribute ? out += "&#9;" : out += c; break;
      default: out += c;
    }
  }
}

std::string quoted_path(const std::string& path) { return "TMX file '" + path + "'"; }

// One libxml2 text reader over an open file descriptor. Errors of the parser (not namespace
// warnings, which libxml2 reports as errors but reads through) end the pass with TmxError.
class XmlStream {
 public:
  explicit XmlStream(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw interchange::SourceFileError(errno, path);
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || S_ISDIR(info.st_mode)) {
      const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
      ::close(fd_);
      throw interchange::SourceFileError(error, path);
    }
    reader_ = xmlReaderForFd(fd_, nullptr, nullptr, kParseOptions);
    if (reader_ == nullptr) {
      ::close(fd_);
      throw std::bad_alloc();
    }
    xmlTextReaderSetStructuredErrorHandler(reader_, &XmlStream::on_error, this);
  }
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;
  ~XmlStream() {
    xmlFreeTextReader(reader_);
    ::close(fd_);
  }

  // The next node; false at the end of the document.
  bool read() {
    const int result = xmlTextReaderRead(reader_);
    if (!error_.empty()) fail(error_);
    if (result < 0) fail("the XML parser stopped");
    if (result == 0) return false;
    const int kind = type();
    if (kind == XML_READER_TYPE_ENTITY_REFERENCE)
      fail("entity reference '&" + std::string(local_name()) + ";': entities are not expanded");
    if (kind == XML_READER_TYPE_DOCUMENT_TYPE) refuse_entity_declarations();
    return true;
  }

  int type() const { return xmlTextReaderNodeType(reader_); }
  int depth() const { return xmlTextReaderDepth(reader_); }
  bool empty_element() const { return xmlTextReaderIsEmptyElement(reader_) == 1; }
  std::string_view local_name() const { return view(xmlTextReaderConstLocalName(reader_)); }
  std::string_view name() const { return view(xmlTextReaderConstName(reader_)); }
  std::string_view value() const { return view(xmlTextReaderConstValue(reader_)); }
  bool is_element() const { return type() == XML_READER_TYPE_ELEMENT; }
  bool is_end(int at_depth) const {
    return type() == XML_READER_TYPE_END_ELEMENT && depth() == at_depth;
  }
  bool is_text() const {
    const int kind = type();
    return kind == XML_READER_TYPE_TEXT || kind == XML_READER_TYPE_CDATA ||
           kind == XML_READER_TYPE_WHITESPACE || kind == XML_READER_TYPE_SIGNIFICANT_WHITESPACE;
  }

  // An attribute of the current element by its plain name; nullopt when absent.
  std::optional<std::string> attribute(const char* name) const {
    xmlChar* value = xmlTextReaderGetAttribute(reader_, reinterpret_cast<const xmlChar*>(name));
    return take(value);
  }
  std::optional<std::string> xml_lang() const {
    xmlChar* value = xmlTextReaderGetAttributeNs(reader_, reinterpret_cast<const xmlChar*>("lang"),
                                                 reinterpret_cast<const xmlChar*>(kXmlNamespace.data()));
    return take(value);
  }

  // Calls visit(qualified name, value, is namespace declaration) for each attribute.
  template <class Visit>
  void attributes(Visit visit) {
    if (xmlTextReaderHasAttributes(reader_) != 1) return;
    for (int more = xmlTextReaderMoveToFirstAttribute(reader_); more == 1;
         more = xmlTextReaderMoveToNextAttribute(reader_)) {
      visit(name(), value(), xmlTextReaderIsNamespaceDecl(reader_) == 1);
    }
    xmlTextReaderMoveToElement(reader_);
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw TmxError(quoted_path(path_) + " is not well-formed TMX: line " +
                   std::to_string(xmlTextReaderGetParserLineNumber(reader_)) + ": " + what);
  }

 private:
  static std::optional<std::string> take(xmlChar* value) {
    if (value == nullptr) return std::nullopt;
    std::string out(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return out;
  }

  static void on_error(void* self, xmlErrorPtr error) {
    auto* stream = static_cast<XmlStream*>(self);
    if (error == nullptr || error->level < XML_ERR_ERROR || error->domain == XML_FROM_NAMESPACE) return;
    if (!stream->error_.empty()) return;
    std::string message = error->message != nullptr ? error->message : "parse error";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    stream->error_ = message.empty() ? "parse error" : message;
  }

  // A declared entity could be expanded inside attribute values, where no reference node is
  // reported: a document that declares any is refused before one can be used.
  void refuse_entity_declarations() const {
    xmlDocPtr doc = xmlTextReaderCurrentDoc(reader_);
    const xmlDtdPtr dtd = doc == nullptr ? nullptr : doc->intSubset;
    if (dtd != nullptr && (dtd->entities != nullptr || dtd->pentities != nullptr))
      fail("the document type declares entities, which are not read");
  }

  std::string path_;
  int fd_ = -1;
  xmlTextReaderPtr reader_ = nullptr;
  std::string error_;
};

struct Variant {
  std::string lang;
  bool has_seg = false;
  std::string text;
};

class TmxSource final : public RecordSource {
 public:
  explicit TmxSource(const ReaderOptions& options)
      : mode_(parse_mode(options.mode)), path_(options.path), stream_(options.path),
        requested_target_(options.target_language.has_value()) {
    if (options.source_language) native_source_ = *options.source_language;
    if (options.target_language) native_target_ = *options.target_language;
    open_document();
    if (native_source_.empty() || native_target_.empty()) look_ahead();
    settle_languages();
  }

  bool next(Record& out) override {
    if (!at_unit_ && !find_unit()) return false;
    at_unit_ = false;
    read_unit(out);
    return true;
  }

  const DocumentHeader& header() const override { return header_; }

 private:
  struct Scope {
    int depth;
    TextPairs declarations;  // (attribute name, URI): "xmlns" or "xmlns:prefix"
  };

  // The root must be `tmx`; the header is read, and the stream stops at the first unit.
  void open_document() {
    bool root = false;
    while (!root && stream_.read()) root = stream_.is_element();
    if (!root) throw TmxError(quoted_path(path_) + " is not a TMX file: it has no root element");
    if (stream_.local_name() != "tmx")
      throw TmxError(quoted_path(path_) + " is not a TMX file: its root element is <" +
                     std::string(stream_.name()) + ">");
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
      if (stream_.local_name() == "tu") return true;
    return false;
  }

  // Keeps the namespace declarations of the elements around the units, so that each unit's
  // fragment can declare what its names rely on.
  void note_scope() {
    const int depth = stream_.depth();
    while (!scopes_.empty() && scopes_.back().depth >= depth) scopes_.pop_back();
    if (stream_.empty_element()) return;
    Scope scope{depth, {}};
    stream_.attributes([&](std::string_view name, std::string_view value, bool declaration) {
      if (declaration) scope.declarations.emplace_back(std::string(name), std::string(value));
    });
    if (!scope.declarations.empty()) scopes_.push_back(std::move(scope));
  }

  void read_header() {
    header_seen_ = true;
    auto attribute = [&](const char* name) {
      auto value = stream_.attribute(name);
      return value ? *value : std::string();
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
    const std::pair<const char*, std::string> optional[] = {
        {"admin_locale", attribute("adminlang")},         {"data_type", attribute("datatype")},
        {"segmentation", attribute("segtype")},           {"translation_memory_format", attribute("o-tmf")},
        {"tool_name", tool},                              {"tool_version", version}};
    for (const auto& [key, value] : optional)
      if (!value.empty()) ext.emplace_back(key, value);
    std::string srclang = attribute("srclang");
    if (srclang == "*all*") srclang.clear();
    header_srclang_ = srclang;
    header_tgtlang_ = attribute("tgtlang");
    if (stream_.empty_element()) return;

    const int depth = stream_.depth();
    std::optional<std::pair<std::string, std::string>> child;  // (key, text) being read
    bool prop = false;
    bool collecting = false;
    auto finish_child = [&] {
      if (child && (prop || !child->second.empty())) set_entry(ext, child->first, child->second);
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
      } else if (at == depth + 1 && stream_.type() == XML_READER_TYPE_END_ELEMENT) {
        finish_child();
      } else if (at == depth + 2 && collecting) {
        // The text before the child's first node of another kind.
        if (stream_.is_text()) child->second.append(stream_.value());
        else collecting = false;
      }
    }
    finish_child();
  }

  // Languages still missing after the header come from the first units that name them, read
  // by a second pass over the head of the file that stops as soon as both are known.
  void look_ahead() {
    if (!native_source_.empty() && !native_target_.empty()) return;
    if (native_source_.empty()) native_source_ = header_srclang_;
    if (native_target_.empty()) native_target_ = header_tgtlang_;
    if (!native_source_.empty() && !native_target_.empty()) return;
    try {
      XmlStream scan(path_);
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
          if (lang && !lang->empty()) langs.push_back(*lang);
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
    if (!native_target_.empty()) {
      header_.target_locale = canonical_locale(native_target_);
      header_.target_language = base_language(*header_.target_locale);
      header_.target_locales = {*header_.target_locale};
      header_.target_languages = {*header_.target_language};
    }
    source_base_ = base_language(native_source_);
    target_base_ = base_language(native_target_);
  }

  const std::string& cached_base(const std::string& locale) {
    for (const auto& [key, value] : base_cache_)
      if (key == locale) return value;
    base_cache_.emplace_back(locale, base_language(locale));
    return base_cache_.back().second;
  }

  const std::string& cached_locale(const std::string& lang) {
    for (const auto& [key, value] : locale_cache_)
      if (key == lang) return value;
    locale_cache_.emplace_back(lang, canonical_locale(lang));
    return locale_cache_.back().second;
  }

  bool is_source(const std::string& locale) {
    if (locale.empty()) return false;
    if (header_.source_locale && !header_.source_locale->empty()) return locale == *header_.source_locale;
    return cached_base(locale) == source_base_;
  }

  bool is_requested_target(const std::string& locale) {
    if (locale.empty()) return false;
    if (header_.target_locale && !header_.target_locale->empty()) return locale == *header_.target_locale;
    return cached_base(locale) == target_base_;
  }

  void register_target(const std::string& locale) {
    auto& locales = header_.target_locales;
    if (std::find(locales.begin(), locales.end(), locale) != locales.end()) return;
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

  void open_tag(std::string_view extra_declarations = {}) {
    markup_ += '<';
    markup_ += stream_.name();
    markup_ += extra_declarations;
    stream_.attributes([&](std::string_view name, std::string_view value, bool) {
      markup_ += ' ';
      markup_ += name;
      markup_ += "=\"";
      escape(markup_, value, true);
      markup_ += '"';
    });
    markup_ += stream_.empty_element() ? "/>" : ">";
  }

  // Serialises the current node of the unit's subtree.
  void write_node() {
    switch (stream_.type()) {
      case XML_READER_TYPE_ELEMENT: open_tag(); break;
      case XML_READER_TYPE_END_ELEMENT:
        markup_ += "</";
        markup_ += stream_.name();
        markup_ += '>';
        break;
      case XML_READER_TYPE_COMMENT:
        markup_ += "<!--";
        markup_ += stream_.value();
        markup_ += "-->";
        break;
      case XML_READER_TYPE_PROCESSING_INSTRUCTION:
        markup_ += "<?";
        markup_ += stream_.name();
        if (!stream_.value().empty()) {
          markup_ += ' ';
          markup_ += stream_.value();
        }
        markup_ += "?>";
        break;
      default:
        if (stream_.is_text()) escape(markup_, stream_.value(), false);
    }
  }

  // The declarations in scope from the unit's ancestors that the unit does not make itself.
  std::string inherited_declarations() {
    if (scopes_.empty()) return {};
    TextPairs own;
    stream_.attributes([&](std::string_view name, std::string_view, bool declaration) {
      if (declaration) own.emplace_back(std::string(name), std::string());
    });
    std::string out;
    std::vector<std::string_view> seen;
    for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
      for (const auto& [name, uri] : scope->declarations) {
        const auto named = [&](const auto& e) { return std::string_view(e.first) == name; };
        if (std::find(seen.begin(), seen.end(), name) != seen.end() ||
            std::any_of(own.begin(), own.end(), named))
          continue;
        seen.push_back(name);
        out += ' ';
        out += name;
        out += "=\"";
        escape(out, uri, true);
        out += '"';
      }
    }
    return out;
  }

  // Does this `prop` make the unit complex in the current mode?
  bool prop_needs_element() const {
    if (mode_ == Mode::Full) return true;
    const auto type = stream_.attribute("type");
    if (!type) return false;
    // Types that are not ASCII are left to the element reader, whose case rules are Unicode's.
    if (!is_ascii(*type)) return true;
    const std::string lowered = lower(*type);
    if (lowered.rfind("x-po-", 0) == 0) return true;
    return mode_ == Mode::TextWithStatus && is_status_prop(lowered);
  }

  static constexpr const char* kMetadataAttributes[] = {"changedate",    "creationid", "creationdate",
                                                        "lastusagedate", "changeid",   "usagecount"};

  void read_unit(Record& out) {
    const int depth = stream_.depth();
    markup_.clear();
    variants_.clear();
    bool complex = false;
    const auto tuid = stream_.attribute("tuid");
    if (mode_ == Mode::Full) {
      for (const char* name : kMetadataAttributes)
        if (stream_.attribute(name)) complex = true;
    }
    open_tag(inherited_declarations());

    Variant* variant = nullptr;
    int seg_depth = -1;  // depth of the segment being read
    if (!stream_.empty_element()) {
      while (stream_.read()) {
        if (stream_.is_end(depth)) {
          write_node();
          break;
        }
        write_node();
        const int at = stream_.depth();
        const bool element = stream_.is_element();
        if (at == depth + 1) {
          if (element) {
            variant = nullptr;
            const std::string_view name = stream_.local_name();
            if (name == "prop") {
              complex = complex || prop_needs_element();
            } else if (name == "note") {
              complex = complex || mode_ == Mode::Full;
            } else if (name == "tuv") {
              auto lang = stream_.xml_lang();
              if (!lang || lang->empty()) lang = stream_.attribute("lang");
              variants_.push_back(Variant{lang ? *lang : std::string(), false, {}});
              variant = &variants_.back();
              if (stream_.empty_element()) variant = nullptr;
            }
          } else if (stream_.type() == XML_READER_TYPE_END_ELEMENT) {
            variant = nullptr;
          }
        } else if (variant != nullptr && at == depth + 2 && element && !variant->has_seg &&
                   stream_.local_name() == "seg") {
          variant->has_seg = true;
          seg_depth = stream_.empty_element() ? -1 : at;
        } else if (seg_depth >= 0 && at == seg_depth + 1) {
          if (stream_.is_text()) variant->text.append(stream_.value());
          else complex = true;  // inline markup, a comment or a processing instruction
        } else if (seg_depth >= 0 && stream_.is_end(seg_depth)) {
          seg_depth = -1;
        }
      }
    }

    out.unit_id = tuid && !tuid->empty() ? *tuid : "auto_" + std::to_string(generated_++);
    out.extensions.emplace_back("unit_id", tuid ? *tuid : std::string());
    out.complex = complex;
    for (auto& v : variants_) {
      const std::string& locale = v.lang.empty() ? v.lang : cached_locale(v.lang);
      const bool source = is_source(locale);
      if (requested_target_ && !source && !is_requested_target(locale)) continue;
      if (!v.has_seg) continue;
      if (source) {
        out.source = std::move(v.text);
      } else if (requested_target_) {
        out.target = std::move(v.text);
      } else if (!locale.empty()) {
        register_target(locale);
        out.targets.emplace_back(locale, std::move(v.text));
      }
    }
    if (out.target && out.target->empty()) out.target.reset();
    if (complex) {
      out.source.clear();
      out.target.reset();
      out.targets.clear();
      out.markup = std::move(markup_);
      markup_ = std::string();
    }
  }

  Mode mode_;
  std::string path_;
  XmlStream stream_;
  bool requested_target_;
  std::string native_source_;
  std::string native_target_;
  std::string source_base_;
  std::string target_base_;
  std::string header_srclang_;
  std::string header_tgtlang_;
  bool header_seen_ = false;
  bool at_unit_ = false;
  std::uint64_t generated_ = 0;
  DocumentHeader header_;
  std::vector<Scope> scopes_;
  std::vector<Variant> variants_;
  std::string markup_;
  // A file names few languages: short lists beat hashing.
  std::vector<std::pair<std::string, std::string>> base_cache_;
  std::vector<std::pair<std::string, std::string>> locale_cache_;
};

}  // namespace

std::string canonical_locale(std::string_view tag) {
  std::string out;
  out.reserve(tag.size());
  std::size_t index = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < tag.size() && tag[end] != '-' && tag[end] != '_') ++end;
    std::string part(tag.substr(start, end - start));
    if (index == 0) {
      part = lower(part);
    } else {
      out += '-';
      const bool alpha = std::all_of(part.begin(), part.end(), ascii_alpha);
      if (alpha && part.size() == 2) {
        for (auto& c : part) c = ascii_upper(c);
      } else if (alpha && part.size() == 4) {
        part[0] = ascii_upper(part[0]);
        for (std::size_t i = 1; i < part.size(); ++i) part[i] = ascii_lower(part[i]);
      }
    }
    out += part;
    ++index;
    if (end >= tag.size()) break;
    start = end + 1;
  }
  return out;
}

std::string base_language(std::string_view tag) {
  std::size_t end = 0;
  while (end < tag.size() && tag[end] != '-' && tag[end] != '_') ++end;
  return lower(tag.substr(0, end));
}

std::unique_ptr<RecordSource> open_record_source(const ReaderOptions& options) {
  return std::make_unique<TmxSource>(options);
}

}  // namespace varnu::tmx
