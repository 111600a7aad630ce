#pragma once
// The one error convention of the core engines. An error is a value: a code saying what kind of
// failure it is (the caller maps it to its own exception), the position in the input where the
// engine stopped, the operating system's errno where the system refused, and a message that each
// engine composes in one place. A message is made of pieces: text as it stands, and values the
// caller quotes its own way (a Python caller shows them as the host's repr).
//
// Engines throw the error (or a type derived from it, which adds what only that engine knows);
// nothing else crosses an engine's boundary. Each engine composes its messages in one table
// beside it (see po/messages.hpp); the Python side turns every error into the host's exception
// in one place (cpp/python/common/errors.hpp), by its code.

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
  Missing,      // a named member (a sheet, an entry) is not there
  Type,         // a value is of another kind than the one asked for
  Resource,     // a resource the engine keeps for itself (a spill store) failed
  Database,     // the embedded database refused
  Cancelled,    // the caller asked the pass to stop (io/cancel.hpp)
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
  std::string text;       // UTF-8, shown as it stands; for a file name, its bytes
  std::u32string quoted;  // a value, quoted by the caller
  bool is_quoted = false;
  bool is_path = false;   // `text` is a file name, decoded as the caller's file system does
};
using Message = std::vector<MessagePiece>;

inline MessagePiece plain(std::string s) { return MessagePiece{std::move(s), {}, false, false}; }
inline MessagePiece quoted(std::u32string s) { return MessagePiece{{}, std::move(s), true, false}; }
// A file name shown as the caller shows names (a Python caller: the str of its decoded name).
inline MessagePiece path_piece(std::string native) { return MessagePiece{std::move(native), {}, false, true}; }
// A file name quoted by the caller (a Python caller: the repr of its decoded name).
inline MessagePiece quoted_path(std::string native) { return MessagePiece{std::move(native), {}, true, true}; }

class Error : public std::exception {
 public:
  Error(ErrorCode code, Message message, Position where = {}, int errno_value = 0);
  Error(ErrorCode code, std::string message, Position where = {}, int errno_value = 0)
      : Error(code, Message{varnu::plain(std::move(message))}, where, errno_value) {}

  ErrorCode code() const noexcept { return code_; }
  const Message& message() const noexcept { return message_; }
  const Position& where() const noexcept { return where_; }
  int errno_value() const noexcept { return errno_; }
  // The file the error is about, as the engine opened it; empty when it names none. An Os error
  // with a file reports it as the failing file name.
  const std::string& path() const noexcept { return path_; }
  void set_path(std::string path) { path_ = std::move(path); }
  // The message as one text, quoted values between plain quotation marks.
  const char* what() const noexcept override { return what_.c_str(); }

 protected:
  // Replaces the message, for an engine that learns more (the file, the line) as the error
  // travels out of it.
  void reword(Message message);
  void set_where(const Position& where) { where_ = where; }

 private:
  void render();

  ErrorCode code_;
  Message message_;
  Position where_;
  int errno_;
  std::string path_;
  std::string what_;
};

}  // namespace varnu
