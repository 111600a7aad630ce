#pragma once
// The content model's one inline-code renderer: a segment (text runs and inline codes) written in
// a tag syntax, on plain structs. The model's render_segment calls it through the binding, and
// the writers call it directly. Texts are UTF-8 (a lone surrogate as its three-byte form passes
// through untouched); everything the renderer writes comes from its inputs and the markup escape.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace varnu::markup {

// In the order of the content model's enumerations.
enum class TagSyntax : std::uint8_t { Native, Html, Xliff12, Xliff20, Xliff21, Tmx14, Idml, Docx, Pptx };
enum class CodeKind : std::uint8_t {
  Open, Close, Standalone, IsolatedOpen, IsolatedClose, AnnotationOpen, AnnotationClose,
};
enum class Semantic : std::uint8_t {
  Generic, Emphasis, Strong, Link, LineBreak, Image, Variable, Annotation,
};
// What rendering does with a code the syntax cannot express.
enum class Policy : std::uint8_t { Error, Placeholder, Drop };

inline constexpr std::size_t kTagSyntaxCount = 9;
inline constexpr std::size_t kCodeKindCount = 7;
inline constexpr std::size_t kSemanticCount = 8;
inline constexpr std::size_t kPolicyCount = 3;

// The content model's value of each member, by index.
std::string_view tag_syntax_value(TagSyntax s) noexcept;
std::string_view code_kind_value(CodeKind k) noexcept;
std::string_view semantic_value(Semantic s) noexcept;
std::string_view policy_value(Policy p) noexcept;

struct Attribute {
  std::string_view name;
  std::string_view value;
};

// How a code is written in the syntax it was read in.
struct NativeCode {
  TagSyntax syntax = TagSyntax::Native;
  std::string_view name;
  // The attribute list. A caller whose list may hold something that is not an attribute gives the
  // attributes before the first such element and its index in `foreign_attribute`: rendering
  // stops there with a ForeignAttribute error when it reads that far.
  std::vector<Attribute> attributes;
  static constexpr std::size_t kNone = SIZE_MAX;
  std::size_t foreign_attribute = kNone;
  std::optional<std::string_view> payload;
  std::optional<std::string_view> equivalent_text;

  bool has_attributes() const noexcept { return !attributes.empty() || foreign_attribute != kNone; }
};

struct Code {
  std::string_view id;
  CodeKind kind = CodeKind::Standalone;
  Semantic semantic = Semantic::Generic;
  std::optional<std::string_view> pair_id;
  NativeCode native;
};

// One part of a segment: a text run, or a reference to a code.
struct Part {
  const Code* code = nullptr;  // null: a text run
  std::string_view text;
};

// Lower case as the host's text rules have it, for names and URLs that are not ASCII. Without
// one, only ASCII letters are lowered.
using LowerCase = std::string (*)(std::string_view utf8);

struct RenderOptions {
  TagSyntax syntax = TagSyntax::Native;  // the requested syntax
  TagSyntax native_syntax = TagSyntax::Native;  // what Native stands for
  Policy policy = Policy::Error;
  LowerCase lower = nullptr;
};

// Raised for a code the syntax cannot express under Policy::Error (Unrepresentable: the message
// quotes the code's id and name), and for a non-attribute reached in a code's attribute list
// (ForeignAttribute). `part` is the index of the part being rendered; `attribute` the element's.
class RenderError : public varnu::Error {
 public:
  enum class Reason : std::uint8_t { Unrepresentable, ForeignAttribute };
  RenderError(Reason reason, varnu::Message message, std::size_t part, std::size_t attribute)
      : varnu::Error(varnu::ErrorCode::Syntax, std::move(message)),
        reason_(reason), part_(part), attribute_(attribute) {}
  Reason reason() const noexcept { return reason_; }
  std::size_t part() const noexcept { return part_; }
  std::size_t attribute() const noexcept { return attribute_; }

 private:
  Reason reason_;
  std::size_t part_;
  std::size_t attribute_;
};

// Appends the parts, in order, written in the requested syntax (Native: the native syntax).
// Throws RenderError at the first part that fails; what was written before it stays in `out`.
void render(std::string& out, const std::vector<Part>& parts, const RenderOptions& options);
std::string render(const std::vector<Part>& parts, const RenderOptions& options);

// The pieces the renderer is made of, for callers that write one code or one attribute list.
// Each writes what render writes for it in `syntax` (no native stand-in; the stored payload is
// consulted only by code_markup).
void code_markup(std::string& out, const Code& code, TagSyntax syntax, Policy policy,
                 LowerCase lower = nullptr);
// The code in the syntax's own form, whatever payload it stores.
void syntax_code_markup(std::string& out, const Code& code, TagSyntax syntax, Policy policy,
                        LowerCase lower = nullptr);
// What stands for a code the syntax cannot express: nothing, a visible marker, or RenderError.
void unsupported_markup(std::string& out, const Code& code, TagSyntax syntax, Policy policy);
void html_code_markup(std::string& out, const Code& code, Policy policy, LowerCase lower = nullptr);
void html_attributes(std::string& out, const NativeCode& native, LowerCase lower = nullptr);
void xml_code_attributes(std::string& out, const Code& code);
void text_markup(std::string& out, std::string_view text, TagSyntax syntax);
// Whether a URL starts, once lowered and stripped of white space and C0 controls, with a
// scheme that runs script.
bool unsafe_url(std::string_view value, LowerCase lower = nullptr);

}  // namespace varnu::markup
