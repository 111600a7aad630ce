/*
 * Renders an error's message pieces into the text that what() returns; the constructor and
 * reword() both end in render(), so that text never lags behind the message.
 */
#include "core/error.hpp"

#include "core/text/utf8.hpp"

namespace varnu {

Error::Error(ErrorCode code, Message message, Position where, int errno_value)
    : code_(code), message_(std::move(message)), where_(where), errno_(errno_value) {
  render();
}

void Error::reword(Message message) {
  message_ = std::move(message);
  render();
}

void Error::render() {
  what_.clear();
  for (const auto& piece : message_) {
    // File-name bytes are copied undecoded, so the finished text need not be valid UTF-8.
    if (piece.is_path) {
      if (piece.is_quoted) what_.push_back('"');
      what_ += piece.text;
      if (piece.is_quoted) what_.push_back('"');
      continue;
    }
    if (!piece.is_quoted) {
      what_ += piece.text;
      continue;
    }
    what_.push_back('"');
    for (char32_t c : piece.quoted) {
      // A lone surrogate has no UTF-8 form: the replacement character stands for it.
      const char32_t shown = (c - 0xD800u) < 0x800u ? U'\uFFFD' : c;
      utf8::append_utf8(what_, &shown, &shown + 1);
    }
    what_.push_back('"');
  }
}

}  // namespace varnu
