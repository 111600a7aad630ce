// Every message of the PO lexer, in one place: the plain message of each kind, and the message a
// caller sees once the stream has named the file and the line.

#include <cinttypes>
#include <cstring>
#include <string>

#include "core/formats/po/entry_stream.hpp"
#include "core/text/utf8.hpp"

namespace varnu::po {

namespace {

// Gives locate() the code points that varnu::quoted takes, since the detail is stored as UTF-8.
std::u32string code_points(const std::string& utf8) {
  std::u32string out;
  utf8::decode_utf8(utf8, out, utf8.size(), true);
  return out;
}

// Sizes, counts and numbers past a bound are Limit, undecodable bytes are Corrupt. Every kind not
// named here falls to Syntax, so a new kind that belongs elsewhere has to be added to a case.
varnu::ErrorCode code_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOs:
      return varnu::ErrorCode::Os;
    case ErrorKind::kLineTooLong:
    case ErrorKind::kEntryTooLarge:
    case ErrorKind::kTooManyLines:
    case ErrorKind::kRepeatedField:
    case ErrorKind::kPluralIndexRange:
    case ErrorKind::kEscapeRange:
      return varnu::ErrorCode::Limit;
    case ErrorKind::kInvalidUtf8:
    case ErrorKind::kEscapedUtf8:
      return varnu::ErrorCode::Corrupt;
    default:
      return varnu::ErrorCode::Syntax;
  }
}

}  // namespace

// What `detail` holds depends on the kind: the counted item for a repeated field, the escape or
// plural index for a range error, the input itself for a syntax error. For kInvalidUtf8 it is
// ignored here and locate() adds it as the charset. `errno_value` is read for kOs alone.
std::string message_of(ErrorKind kind, const std::string& detail, int errno_value) {
  switch (kind) {
    case ErrorKind::kOs:
      return std::strerror(errno_value);
    case ErrorKind::kLineTooLong:
      return "PO physical line exceeds the " + std::to_string(kMaxLineBytes) + "-byte content limit";
    case ErrorKind::kInvalidUtf8:
      return "PO file is not valid UTF-8";
    case ErrorKind::kBareCarriageReturn:
      return "PO file has a carriage return without a line feed";
    case ErrorKind::kEntryTooLarge:
      return "PO entry exceeds the " + std::to_string(kMaxEntryBytes) + "-byte raw-input limit";
    case ErrorKind::kTooManyLines:
      return "PO entry exceeds the " + std::to_string(kMaxEntryLines) + "-line limit";
    case ErrorKind::kRepeatedField:
      return "PO entry exceeds the " + std::to_string(kMaxRepeatedItems) + "-" + detail + " limit";
    case ErrorKind::kContinuationBeforeField:
      return "PO continuation appears before a field";
    case ErrorKind::kUnsupportedSyntax:
      // The prefix is a shared constant because locate() builds this message again with the detail
      // quoted.
      return std::string(kUnsupportedSyntaxPrefix) + detail;
    case ErrorKind::kInvalidLiteral:
      return std::string(kInvalidLiteralPrefix) + detail;
    case ErrorKind::kEscapePrefix:
      return "PO string ends with an escape prefix";
    case ErrorKind::kHexWithoutDigits:
      return "PO hexadecimal escape has no digits";
    case ErrorKind::kEscapeRange:
      return "PO escape " + detail + " exceeds one byte";
    case ErrorKind::kEscapedUtf8:
      return "PO string escapes make invalid UTF-8";
    case ErrorKind::kPluralIndexRange:
      return "PO plural index " + detail + " exceeds " + std::to_string(INT64_MAX);
  }
  // Reached only by a value no case names; with no default in the switch, compilers can warn of a
  // kind left out.
  return "PO reader error";
}

// The base is initialised before the members, so message_of reads `detail` before it is moved into
// detail_.
Error::Error(ErrorKind kind, std::string detail, int errno_value)
    : varnu::Error(code_of(kind), message_of(kind, detail, errno_value), {}, errno_value),
      kind_(kind),
      detail_(std::move(detail)) {}

void Error::locate(std::size_t line, const std::string& path) {
  line_ = line;
  // A system error gets the path but no line in its text or position; only line_ records it.
  if (kind_ == ErrorKind::kOs) {
    set_path(path);
    return;
  }
  varnu::Position where;
  where.line = line;
  set_where(where);
  // Made from the stored kind and detail, not from the current text, so an earlier location is not
  // carried into it.
  const std::string plain = message_of(kind_, detail_, errno_value());
  // Every refusal of a file's content says where it stands, so that a reader can find it.
  const std::string at_line = " at line " + std::to_string(line) + " of ";
  switch (kind_) {
    case ErrorKind::kInvalidUtf8:
    case ErrorKind::kBareCarriageReturn:
    case ErrorKind::kEscapeRange:
    case ErrorKind::kEscapedUtf8: {
      varnu::Message m{varnu::plain(plain + at_line), varnu::path_piece(path)};
      if (kind_ == ErrorKind::kInvalidUtf8) {
        if (!detail_.empty()) m.push_back(varnu::plain(" (its header declares charset=" + detail_ + ")"));
        m.push_back(varnu::plain("; only UTF-8 PO files are read"));
      } else if (kind_ == ErrorKind::kBareCarriageReturn) {
        m.push_back(varnu::plain("; only LF and CR LF line ends are read"));
      }
      reword(std::move(m));
      break;
    }
    case ErrorKind::kUnsupportedSyntax:
    case ErrorKind::kInvalidLiteral: {
      // The input is quoted the way the caller prints text.
      const std::string_view prefix =
          kind_ == ErrorKind::kUnsupportedSyntax ? kUnsupportedSyntaxPrefix : kInvalidLiteralPrefix;
      // The detail must be a piece of its own to be quoted, so the message is put together from
      // the prefix and `plain` is not used.
      reword({varnu::plain(std::string(prefix)), varnu::quoted(code_points(detail_)), varnu::plain(at_line),
              varnu::path_piece(path)});
      break;
    }
    default:
      reword({varnu::plain(plain + at_line), varnu::path_piece(path)});
      break;
  }
}

}  // namespace varnu::po
