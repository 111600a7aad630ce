/*
 * Turns payload text into a Value tree and a tree back into compact text. Parsing checks the whole
 * text as UTF-8 first, then runs one loop that keeps its open containers on an explicit stack, so
 * nesting costs heap and not call stack. Each finished value moves into the container that
 * encloses it until the root is left. A failure gives a null value and an error code, not a
 * partial tree. Writing walks the tree recursively and appends to the caller's string.
 */
#include "worker/json_value.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/formats/json_i18n/json_i18n.hpp"
#include "core/text/escape.hpp"
#include "core/text/utf8.hpp"

namespace varnu::worker {

// Searches from the back, so for {"a":1,"a":2} the name a gives 2, though both members stay stored
// and are both written out again. The pointer aims into the member vector, and a later add to this
// object can invalidate it.
const Value* Value::find(std::string_view name) const noexcept {
  if (kind_ != Kind::Object) return nullptr;
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->first == name) return &it->second;
  return nullptr;
}

// Neither this nor push looks at the kind: on a value that is not an object the member is stored,
// yet find and write_json pass over it. The returned reference holds until the next add, which may
// move the elements.
Value& Value::add(std::string name, Value v) {
  members_.emplace_back(std::move(name), std::move(v));
  return members_.back().second;
}

Value& Value::push(Value v) {
  items_.push_back(std::move(v));
  return items_.back();
}

namespace {

// p_ is the next unread byte and end_ is one past the last. The text is viewed and not copied, so
// it must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // For {"a":[1]} the stack grows to object, array. The 1 goes into the array, ']' pops the array
  // into v, the next round adds it under a, and '}' pops the object, which finds the stack empty
  // and becomes the root.
  Parsed run() {
    Parsed out;
    // Open containers, innermost last, and the pending member name of each open object.
    std::vector<Value> stack;
    std::vector<std::string> keys;
    bool have_root = false;
    skip_ws();
    for (;;) {
      // A value is expected here.
      Value v;
      bool complete = true;
      if (p_ == end_) return fail(out, ParseError::Syntax);
      const char c = *p_;
      if (c == '{' || c == '[') {
        // 200 containers may be open at once; opening one more inside them fails here.
        if (stack.size() >= kMaxDepth) return fail(out, ParseError::Depth);
        ++p_;
        stack.push_back(c == '{' ? Value::object() : Value::array());
        skip_ws();
        // An empty container is finished here, because past this point a name or a value must
        // follow. Its key has not been pushed yet, so only the stack is popped.
        if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          v = std::move(stack.back());
          stack.pop_back();
        } else if (c == '{') {
          if (!member_name(keys)) return fail(out, ParseError::Syntax);
          continue;
        } else {
          keys.emplace_back();  // arrays keep a placeholder so keys and stack stay paired
          continue;
        }
        if (c == '[') {}  // closed at once: fall through with v complete
      } else if (!scalar(v)) {
        return fail(out, ParseError::Syntax);
      }
      // Hand completed values to their container, closing containers as their ends arrive.
      while (complete) {
        if (stack.empty()) {
          out.value = std::move(v);
          have_root = true;
          break;
        }
        Value& top = stack.back();
        if (top.kind() == Value::Kind::Array) top.push(std::move(v));
        else top.add(std::move(keys.back()), std::move(v));
        skip_ws();
        if (p_ == end_) return fail(out, ParseError::Syntax);
        const bool is_object = top.kind() == Value::Kind::Object;
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (is_object) {
            // The name just used was moved from, but its slot is still there; it goes before the
            // next name comes, so that keys stays as long as stack.
            keys.pop_back();
            if (!member_name(keys)) return fail(out, ParseError::Syntax);
          }
          // Leaves for the outer loop, which insists on a value. A ']' right after the comma is
          // therefore taken for a scalar and refused: [1,] is a syntax error.
          complete = false;
        } else if (*p_ == (is_object ? '}' : ']')) {
          ++p_;
          // The closed container becomes the value in hand and the loop gives it to its own
          // parent. Dropping its key uncovers the name under which the parent will store it.
          v = std::move(stack.back());
          stack.pop_back();
          keys.pop_back();
        } else {
          return fail(out, ParseError::Syntax);
        }
      }
      if (have_root) break;
    }
    skip_ws();
    // Text after the root is an error, and fail clears the root already stored: "1 2" gives null
    // with Syntax.
    if (p_ != end_) return fail(out, ParseError::Syntax);
    return out;
  }

 private:
  static Parsed& fail(Parsed& out, ParseError e) {
    out.value = Value();
    out.error = e;
    return out;
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    // p_ moves only on a full match, so scalar can try one word after another from the same place.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // `"name"` then `:`; the name is pushed for the member that follows.
  bool member_name(std::vector<std::string>& keys) {
    if (p_ == end_ || *p_ != '"') return false;
    std::string name;
    if (!string_body(name)) return false;
    skip_ws();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_ws();
    keys.push_back(std::move(name));
    return true;
  }

  bool scalar(Value& v) {
    const char c = *p_;
    if (c == '"') {
      std::string s;
      if (!string_body(s)) return false;
      v = Value::string(std::move(s));
      return true;
    }
    if (literal("true")) { v = Value::boolean(true); return true; }
    if (literal("false")) { v = Value::boolean(false); return true; }
    if (literal("null")) { v = Value::null(); return true; }
    if (literal("NaN")) { v = Value::number(std::numeric_limits<double>::quiet_NaN()); return true; }
    if (literal("Infinity")) { v = Value::number(std::numeric_limits<double>::infinity()); return true; }
    // Has to come before number, which would take the minus sign and then fail on the letter.
    if (literal("-Infinity")) { v = Value::number(-std::numeric_limits<double>::infinity()); return true; }
    return number(v);
  }

  bool digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  bool number(Value& v) {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    // A leading zero stands alone: in 012 the number ends after the 0, and run then refuses the 1
    // that follows.
    if (*p_ == '0') ++p_;
    else if (!digits()) return false;
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
      is_float = true;
    }
    if (is_float) {
      double d = 0;
      const auto r = std::from_chars(start, p_, d);
      // An exponent beyond the range gives infinity, as the client's reader does.
      if (r.ec == std::errc::result_out_of_range) d = (*start == '-' ? -1 : 1) * std::numeric_limits<double>::infinity();
      v = Value::number(d);
      return true;
    }
    std::int64_t i = 0;
    const auto r = std::from_chars(start, p_, i);
    // The digits are already checked, so only the range can fail: 9223372036854775808, one above
    // the largest 64-bit integer, is kept as text.
    if (r.ec == std::errc()) v = Value::integer(i);
    else v = Value::big_integer(std::string(start, p_));
    return true;
  }

  // The token runs to the first quotation mark no backslash escapes; the shared decoder reads
  // it, refusing raw control characters as a strict reader does and keeping a lone surrogate
  // in its three-byte form, which names no file and matches no text.
  bool string_body(std::string& out) {
    const char* start = p_;
    for (const char* q = p_ + 1; q < end_; ++q) {
      // The byte after a backslash is skipped whatever it is: in "a\"b" the middle mark does not
      // end the token, while in "a\\" the last one does.
      if (*q == '\\') {
        ++q;
        continue;
      }
      if (*q == '"') {
        p_ = q + 1;
        return json_i18n::decode_string(std::string_view(start, static_cast<std::size_t>(p_ - start)), out);
      }
    }
    return false;
  }

  const char* p_;
  const char* end_;
};

void write_string(std::string_view s, std::string& out) {
  if (valid_utf8(s)) {
    escape::append_json_string(out, s);
    return;
  }
  // One U+FFFD for each byte that is not part of a character.
  std::string clean;
  // The loop has no step of its own; decode_next advances i.
  for (std::size_t i = 0; i < s.size();) {
    utf8::append_code_point(clean, utf8::decode_next<utf8::Invalid::kReplaceByte, utf8::Surrogates::kRefuse>(s, i));
  }
  escape::append_json_string(out, clean);
}

void write_float(double d, std::string& out) {
  if (std::isnan(d)) { out += "NaN"; return; }
  if (std::isinf(d)) { out += d < 0 ? "-Infinity" : "Infinity"; return; }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  // to_chars writes no terminating zero, so the length comes from the returned pointer.
  std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
  out += t;
  // The shortest form of 2.0 is 2, which would read back as an integer; the added .0 keeps it a
  // float. A form such as 1e+30 already shows what it is.
  if (t.find_first_of(".eEn") == std::string_view::npos) out += ".0";
}

}  // namespace

bool valid_utf8(std::string_view text) noexcept { return utf8::is_valid(text); }

Parsed parse_json(std::string_view text) {
  // Checked ahead of the syntax, so bad bytes are reported as Utf8 even where the JSON is broken
  // too.
  if (!valid_utf8(text)) {
    Parsed out;
    out.error = ParseError::Utf8;
    return out;
  }
  return Parser(text).run();
}

// Recursion here follows values the worker builds itself, never a parsed payload's depth.
void write_json(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Int: out += std::to_string(v.as_int()); break;
    case Value::Kind::BigInt: out += v.text(); break;
    case Value::Kind::Float: write_float(v.as_float(), out); break;
    case Value::Kind::String: write_string(v.text(), out); break;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_json(item, out);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, item] : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(name, out);
        out.push_back(':');
        write_json(item, out);
      }
      out.push_back('}');
      break;
    }
  }
}

void write_json_string(std::string_view s, std::string& out) { write_string(s, out); }

std::string to_json(const Value& v) {
  std::string out;
  write_json(v, out);
  return out;
}

}  // namespace varnu::worker
