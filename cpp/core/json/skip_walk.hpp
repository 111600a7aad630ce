#pragma once
// The one validating walk over a value that is skipped, shared by the exact reader and the
// byte-level fast reader: the containers are tracked on an explicit stack, so that nesting in
// the input never deepens the C++ stack, and every container past kMaxJsonDepth is refused.
//
// `Reader` gives the walk its steps: skip_whitespace(), peek(), take(), advance() (past the
// character peek() gave), skip_string_value(), skip_member_name() (a member's name and its
// colon, white space before it already skipped), skip_number(), skip_literal(const char32_t*)
// and fail(Problem[, found]), which does not return.

#include <cstdint>
#include <string>
#include <vector>

#include "core/json/stream_reader.hpp"

namespace varnu::json {

template <class Reader>
void skip_value_walk(Reader& r, std::int64_t depth) {
  struct Frame {
    bool object;
    std::int64_t depth;
  };
  std::vector<Frame> open;
  std::int64_t d = depth;
  for (;;) {
    if (d > kMaxJsonDepth) r.fail(Problem::NestingLimit);
    r.skip_whitespace();
    const auto c = r.peek();
    if (!c) r.fail(Problem::ExpectedValue);
    bool opened = false;
    switch (*c) {
      case U'"':
        r.skip_string_value();
        break;
      case U'{':
        r.advance();
        r.skip_whitespace();
        if (r.peek() == U'}') {
          r.advance();
        } else {
          open.push_back({true, d});
          r.skip_member_name();
          opened = true;
        }
        break;
      case U'[':
        r.advance();
        r.skip_whitespace();
        if (r.peek() == U']') {
          r.advance();
        } else {
          open.push_back({false, d});
          opened = true;
        }
        break;
      case U'-': case U'0': case U'1': case U'2': case U'3': case U'4':
      case U'5': case U'6': case U'7': case U'8': case U'9':
        r.skip_number();
        break;
      case U't':
        r.skip_literal(U"true");
        break;
      case U'f':
        r.skip_literal(U"false");
        break;
      case U'n':
        r.skip_literal(U"null");
        break;
      default:
        r.fail(Problem::UnexpectedCharacter, std::u32string(1, *c));
    }
    if (opened) {
      d = open.back().depth + 1;
      continue;
    }
    // The value is complete: close every container that ends here.
    for (;;) {
      if (open.empty()) return;
      const Frame frame = open.back();
      r.skip_whitespace();
      const char32_t sep = r.take();
      if (sep == (frame.object ? U'}' : U']')) {
        open.pop_back();
        continue;
      }
      if (sep != U',') r.fail(frame.object ? Problem::ExpectedObjectSeparator : Problem::ExpectedArraySeparator);
      if (frame.object) {
        r.skip_whitespace();
        r.skip_member_name();
      }
      d = frame.depth + 1;
      break;
    }
  }
}

}  // namespace varnu::json
