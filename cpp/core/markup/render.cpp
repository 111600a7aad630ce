/*
 * Writes a sequence of text parts and inline codes as markup of one chosen syntax. `render`
 * settles the syntax, then sends text to `text_markup` and codes to `code_markup`, which reuses a
 * code's own payload when its syntax matches and otherwise has the markup built by the writer for
 * the target. A code that the target cannot express ends in `unsupported_markup`, where the policy
 * decides between an error, a placeholder and nothing. Output is appended to the caller's string
 * as it goes, so an exception leaves the earlier parts in it.
 */
#include "core/markup/render.hpp"

#include <array>

#include "core/json/text_classes.hpp"
#include "core/text/escape.hpp"
#include "core/text/utf8.hpp"

namespace varnu::markup {

namespace {

using utf8::code_points;
using utf8::next_code_point;

// White space as the host's text rules have it (str.isspace, and regular expressions' \s).
bool is_space(char32_t c) noexcept { return varnu::json::is_host_space(c); }

// ASCII is folded here. One byte of 0x80 or more hands the whole string to `lower`; when that is
// null, such bytes stay as they are.
std::string lowered(std::string_view s, LowerCase lower) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80 && lower != nullptr) return lower(s);
  }
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool escaped_syntax(TagSyntax s) noexcept {
  return s == TagSyntax::Html || s == TagSyntax::Tmx14 || s == TagSyntax::Xliff12 ||
         s == TagSyntax::Xliff20 || s == TagSyntax::Xliff21;
}

void attribute(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(' ');
  out.append(name);
  out.append("=\"");
  varnu::escape::append_markup_attribute(out, value);
  out.push_back('"');
}

// The part index is 0 at this depth because only `render` knows which part is being written.
[[noreturn]] void foreign(std::size_t attribute_index) {
  throw RenderError(RenderError::Reason::ForeignAttribute,
                    {varnu::plain("an element of a code's attributes is not an attribute")}, 0,
                    attribute_index);
}

}  // namespace

// Drop leaves `out` untouched, and the last policy throws, so a caller that gets control back has
// nothing more to write for the code.
void unsupported_markup(std::string& out, const Code& code, TagSyntax syntax, Policy policy) {
  if (policy == Policy::Drop) return;
  if (policy == Policy::Placeholder) {
    // The angle brackets are written as entities, so a markup parser sees visible text and not an
    // unknown element.
    out.append("&lt;varnu-code id=\"");
    varnu::escape::append_markup_attribute(out, code.id);
    out.append("\"/&gt;");
    return;
  }
  throw RenderError(RenderError::Reason::Unrepresentable,
                    {varnu::plain("Inline code "), varnu::quoted(code_points(code.id)),
                     varnu::plain(" ("), varnu::quoted(code_points(code.native.name)),
                     varnu::plain(") cannot be represented as " +
                                 std::string(tag_syntax_value(syntax)))},
                    0, 0);
}

namespace {

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) noexcept {
  for (const std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// The element name a payload wraps, when the payload is one start or end tag between white
// space: "<b class='x'>", " </B>\n". Empty otherwise.
std::string_view wrapped_tag(std::string_view payload) noexcept {
  std::size_t i = 0;
  while (i < payload.size()) {
    std::size_t next = i;
    if (!is_space(next_code_point(payload, next))) break;
    i = next;
  }
  if (i >= payload.size() || payload[i] != '<') return {};
  ++i;
  if (i < payload.size() && payload[i] == '/') ++i;
  if (i >= payload.size() || !ascii_letter(payload[i])) return {};
  const std::size_t start = i;
  // Scanning stops at the first character that cannot belong to the name, so "<b class='x'>" gives
  // "b".
  while (i < payload.size() &&
         (ascii_letter(payload[i]) || ascii_digit(payload[i]) || payload[i] == ':' || payload[i] == '-'))
    ++i;
  const std::string_view name = payload.substr(start, i - start);
  // The first '>' is taken as the end of the tag, even inside a quoted value. With "<b>x</b>" the
  // x after it is not white space, so the result is empty.
  const std::size_t close = payload.find('>', i);
  if (close == std::string_view::npos) return {};
  for (std::size_t k = close + 1; k < payload.size();) {
    if (!is_space(next_code_point(payload, k))) return {};
  }
  return name;
}

// The HTML element a code may be written as, or empty: fixed by its meaning, else its own name
// (or the tag its payload wraps, for a wrapper of another syntax) where that is a harmless
// phrasing element.
std::string safe_html_name(const Code& code, LowerCase lower) {
  // The meaning wins over the native name, so a code marked Strong becomes "strong" whatever it
  // was called.
  switch (code.semantic) {
    case Semantic::Strong: return "strong";
    case Semantic::Emphasis: return "em";
    case Semantic::Link: return "a";
    case Semantic::LineBreak: return "br";
    case Semantic::Image: return "img";
    case Semantic::Variable: return "var";
    default: break;
  }
  std::string candidate = lowered(code.native.name, lower);
  // These names only wrap foreign markup. A "ph" with the payload "<B>" becomes "b"; without a
  // single tag in its payload it stays "ph", which the list below refuses.
  if (one_of(candidate, {"bpt", "bx", "ec", "ept", "ex", "it", "ph", "sc", "ut", "x"})) {
    const std::string_view tag = wrapped_tag(code.native.payload.value_or(std::string_view()));
    if (!tag.empty()) candidate = lowered(tag, nullptr);
  }
  // Names are accepted by this list alone, so a new element stays unsupported until it is added
  // here.
  const bool allowed = one_of(candidate, {"abbr", "b", "bdi", "bdo", "cite", "code", "data", "dfn",
                                          "i", "kbd", "mark", "q", "rp", "rt", "ruby", "s", "samp",
                                          "small", "span", "sub", "sup", "time", "u", "wbr"});
  return allowed ? candidate : std::string();
}

// A name a browser would end early (and read the rest as another attribute), or never a name.
bool invalid_attribute_name(std::string_view name) noexcept {
  // The name is read by code point, not by byte, so that white space and controls beyond ASCII are
  // recognised too.
  for (std::size_t i = 0; i < name.size();) {
    const char32_t c = next_code_point(name, i);
    if (is_space(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == '"' || c == '\'' || c == '/' || c == '=' || c == '>') return true;
  }
  return false;
}

void tmx_code(std::string& out, const Code& code) {
  // Every kind but Open and Close becomes "ph", the isolated and annotation kinds included.
  const char* name = code.kind == CodeKind::Open ? "bpt" : code.kind == CodeKind::Close ? "ept" : "ph";
  out.push_back('<');
  out.append(name);
  xml_code_attributes(out, code);
  out.push_back('>');
  // The native markup travels as escaped character data inside the element; without a payload the
  // element is empty but keeps its end tag.
  if (code.native.payload) varnu::escape::append_markup_text(out, *code.native.payload);
  out.append("</");
  out.append(name);
  out.push_back('>');
}

// Only the identifying attributes are written; the payload does not appear in this form.
void xliff2_code(std::string& out, const Code& code) {
  out.append(code.kind == CodeKind::Open ? "<sc" : code.kind == CodeKind::Close ? "<ec" : "<ph");
  xml_code_attributes(out, code);
  out.append("/>");
}

void idml_code(std::string& out, const Code& code) {
  // An end tag carries no attributes, so this return comes before the check for a foreign one.
  if (code.kind == CodeKind::Close) {
    out.append("</CharacterStyleRange>");
    return;
  }
  // The attributes are collected apart so that a foreign one throws before anything reaches `out`.
  std::string written;
  const NativeCode& native = code.native;
  for (std::size_t i = 0; i < native.attributes.size(); ++i) {
    if (native.attributes[i].name == "style") attribute(written, "style", native.attributes[i].value);
  }
  if (native.foreign_attribute != NativeCode::kNone) foreign(native.foreign_attribute);
  out.append("<CharacterStyleRange");
  out.append(written);
  // Only Standalone closes itself; the other kinds that get here leave the range open for a later
  // end tag.
  out.append(code.kind == CodeKind::Standalone ? "/>" : ">");
}

}  // namespace

std::string_view tag_syntax_value(TagSyntax s) noexcept {
  // The enumerator's number is the index, so the strings must keep the order of the enumeration.
  // The same holds for the three tables below.
  static constexpr std::array<std::string_view, kTagSyntaxCount> kValues = {
      "native", "html", "xliff-1.2", "xliff-2.0", "xliff-2.1", "tmx-1.4", "idml", "docx", "pptx"};
  return kValues[static_cast<std::size_t>(s)];
}

std::string_view code_kind_value(CodeKind k) noexcept {
  static constexpr std::array<std::string_view, kCodeKindCount> kValues = {
      "open", "close", "standalone", "isolated-open", "isolated-close", "annotation-open",
      "annotation-close"};
  return kValues[static_cast<std::size_t>(k)];
}

std::string_view semantic_value(Semantic s) noexcept {
  static constexpr std::array<std::string_view, kSemanticCount> kValues = {
      "generic", "emphasis", "strong", "link", "line-break", "image", "variable", "annotation"};
  return kValues[static_cast<std::size_t>(s)];
}

std::string_view policy_value(Policy p) noexcept {
  static constexpr std::array<std::string_view, kPolicyCount> kValues = {"error", "placeholder",
                                                                         "drop"};
  return kValues[static_cast<std::size_t>(p)];
}

// Controls and white space are dropped wherever they stand, not just in front: "
// Java\tScript:alert(1)" is reduced to "javascript:ale" and matches the first scheme.
bool unsafe_url(std::string_view value, LowerCase lower) {
  // Browsers drop C0 controls and white space before reading a URL's scheme.
  static constexpr std::string_view kSchemes[] = {"javascript:", "vbscript:", "data:text/html"};
  // The length of "data:text/html", the longest entry. A longer scheme needs a larger value, or
  // the collected prefix could be too short to match it.
  constexpr std::size_t kLongest = 14;
  const std::string low = lowered(value, lower);
  std::string kept;
  for (std::size_t i = 0; i < low.size() && kept.size() < kLongest;) {
    const std::size_t at = i;
    const char32_t c = next_code_point(low, i);
    if (c < 0x20 || is_space(c)) continue;
    kept.append(low, at, i - at);
  }
  for (const std::string_view scheme : kSchemes) {
    if (std::string_view(kept).substr(0, scheme.size()) == scheme) return true;
  }
  return false;
}

void html_attributes(std::string& out, const NativeCode& native, LowerCase lower) {
  for (std::size_t i = 0; i < native.attributes.size(); ++i) {
    const Attribute& a = native.attributes[i];
    // Lowering comes first because the comparisons below are exact; "OnClick" is caught by its
    // "on" prefix only in lower case.
    const std::string name = lowered(a.name, lower);
    if (name.empty() || invalid_attribute_name(name)) continue;
    const std::string_view n(name);
    // Any name beginning with "on" or "xmlns" is left out, not just known ones.
    if (n.substr(0, 2) == "on" || n.substr(0, 5) == "xmlns" || n == "style") continue;
    if ((n == "href" || n == "src") && unsafe_url(a.value, lower)) continue;
    std::string escaped_name;
    // `attribute` escapes the value but writes the name as given, so the name is escaped
    // beforehand.
    varnu::escape::append_markup_attribute(escaped_name, name);
    attribute(out, escaped_name, a.value);
  }
  // The check follows the loop, so the attributes listed have already been appended when this
  // throws.
  if (native.foreign_attribute != NativeCode::kNone) foreign(native.foreign_attribute);
}

void html_code_markup(std::string& out, const Code& code, Policy policy, LowerCase lower) {
  const std::string name = safe_html_name(code, lower);
  if (name.empty()) {
    unsupported_markup(out, code, TagSyntax::Html, policy);
    return;
  }
  // Only Close writes an end tag; every other kind gets a start tag without a closing slash.
  if (code.kind == CodeKind::Close) {
    out.append("</").append(name).push_back('>');
    return;
  }
  out.push_back('<');
  out.append(name);
  // Attributes are carried over only from HTML codes, since names from another syntax need not
  // mean the same in HTML.
  if (code.native.syntax == TagSyntax::Html && code.native.has_attributes()) {
    html_attributes(out, code.native, lower);
  }
  out.push_back('>');
}

void xml_code_attributes(std::string& out, const Code& code) {
  attribute(out, "id", code.id);
  // `rid` is written only for a code with a pair id, and an absent equivalent text likewise leaves
  // its attribute out.
  if (code.pair_id) attribute(out, "rid", *code.pair_id);
  if (code.native.equivalent_text) attribute(out, "equiv-text", *code.native.equivalent_text);
}

void code_markup(std::string& out, const Code& code, TagSyntax syntax, Policy policy,
                 LowerCase lower) {
  // A payload already in the target syntax is copied byte for byte, without escaping or filtering.
  // One that is present but empty writes nothing and still counts as handled.
  if (code.native.syntax == syntax && code.native.payload) {
    out.append(*code.native.payload);
    return;
  }
  syntax_code_markup(out, code, syntax, policy, lower);
}

void syntax_code_markup(std::string& out, const Code& code, TagSyntax syntax, Policy policy,
                        LowerCase lower) {
  switch (syntax) {
    case TagSyntax::Tmx14:
    case TagSyntax::Xliff12: tmx_code(out, code); return;
    case TagSyntax::Xliff20:
    case TagSyntax::Xliff21: xliff2_code(out, code); return;
    case TagSyntax::Idml: idml_code(out, code); return;
    case TagSyntax::Html: html_code_markup(out, code, policy, lower); return;
    // Native, docx and pptx have no writer here, so their codes need a payload of the same syntax
    // or fall to the policy.
    default: unsupported_markup(out, code, syntax, policy); return;
  }
}

// Only the HTML, TMX and XLIFF syntaxes have their text escaped; for the others it is appended
// unchanged.
void text_markup(std::string& out, std::string_view text, TagSyntax syntax) {
  if (escaped_syntax(syntax)) {
    varnu::escape::append_markup_text(out, text);
  } else {
    out.append(text);
  }
}

void render(std::string& out, const std::vector<Part>& parts, const RenderOptions& options) {
  // Native stands for the document's own syntax and is replaced once, so that text and codes agree
  // on the same target.
  const TagSyntax syntax =
      options.syntax == TagSyntax::Native ? options.native_syntax : options.syntax;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Part& part = parts[i];
    if (part.code == nullptr) {
      text_markup(out, part.text, syntax);
      continue;
    }
    try {
      code_markup(out, *part.code, syntax, options.policy, options.lower);
    } catch (const RenderError& e) {
      // The helpers throw with part index 0, so the error is rebuilt with the real one: a failure
      // in the fourth part is reported with index 3, its attribute index kept.
      throw RenderError(e.reason(), e.message(), i, e.attribute());
    }
  }
}

// The string is local, so a throw discards the partial output.
std::string render(const std::vector<Part>& parts, const RenderOptions& options) {
  std::string out;
  render(out, parts, options);
  return out;
}

}  // namespace varnu::markup
