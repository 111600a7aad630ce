#pragma once
// The one error convention of the core engines. An error is a value: a code saying what kind of
// failure it is (the caller maps it to its own exception), the position in the input where the
// engine stopped, the operating system's errno where the system refused, and a message that each
// engine composes in one place. A message is made of pieces: text as it stands, and values the
// caller quotes its own way (a Python caller shows them as the host's repr).
//
// Engines throw the error (or a type derived from it, which adds what only that engine knows);
// nothing else crosses an engine's boundary.

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace varnu {

enum class ErrorCode : std::uint8_t {
  Os,           // the operating system refused; errno_value() says why
  Syntax,       // the input breaks its grammar
  Corrupt,      // the input is not the container it claims to be, or is damaged
  Limit,        // a named limit was exceeded
  Unencodable,  // text holds what its encoding cannot carry (a lone surrogate)
  State,        // the object cannot do that now (it is closed)
  Caller,       // the caller's own message, raised through the engine
};

// Where in the input the engine stopped. Each field is kUnknown where the engine does not count
// it; offsets are in the engine's own unit (bytes, or code points for text engines).
struct Position {
  static constexpr std::uint64_t kUnknown = UINT64_MAX;
  std::uint64_t offset = kUnknown;
  std::uint64_t line = kUnknown;    // 1-based
  std::uint64_t column = kUnknown;  // 1-based
};

struct MessagePiece {
  std::string text;       // UTF-8, shown as it stands
  std::u32string quoted;  // a value, quoted by the caller
  bool is_quoted = false;
};
using Message = std::vector<MessagePiece>;

inline MessagePiece text(std::string s) { return MessagePiece{std::move(s), {}, false}; }
inline MessagePiece quoted(std::u32string s) { return MessagePiece{{}, std::move(s), true}; }

class Error : public std::exception {
 public:
  Error(ErrorCode code, Message message, Position where = {}, int errno_value = 0);
  Error(ErrorCode code, std::string message, Position where = {}, int errno_value = 0)
      : Error(code, Message{varnu::text(std::move(message))}, where, errno_value) {}

  ErrorCode code() const noexcept { return code_; }
  const Message& message() const noexcept { return message_; }
  const Position& where() const noexcept { return where_; }
  int errno_value() const noexcept { return errno_; }
  // The message as one text, quoted values between plain quotation marks.
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  ErrorCode code_;
  Message message_;
  Position where_;
  int errno_;
  std::string what_;
};

}  // namespace varnu
