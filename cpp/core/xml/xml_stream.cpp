#include "core/xml/xml_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "core/interchange/record_reader.hpp"

namespace varnu::xml {

namespace {

// A value libxml2 allocated for the caller, copied and released.
std::optional<std::string> take(xmlChar* value) {
  if (value == nullptr) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(value));
  xmlFree(value);
  return out;
}

}  // namespace

int open_document_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw interchange::SourceFileError(errno, path);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(fd);
    throw interchange::SourceFileError(error, path);
  }
  return fd;
}

void initialise_parser() {
  static const bool initialised = [] {
    xmlInitParser();
    return true;
  }();
  (void)initialised;
}

std::string ended_inside_message(std::string_view element) {
  return "the document ends before element '" + std::string(element) + "' is closed";
}

void keep_first_error(std::string& kept, const xmlError* error) {
  // Namespace warnings arrive as errors but the parse reads through them.
  if (error == nullptr || error->level < XML_ERR_ERROR || error->domain == XML_FROM_NAMESPACE) return;
  if (!kept.empty()) return;
  // The input ran out with elements still open: the parser calls that "extra content at the
  // end of the document", which is not what happened.
  if (error->domain == XML_FROM_PARSER && error->code == XML_ERR_DOCUMENT_END && error->ctxt != nullptr) {
    const auto* parser = static_cast<const xmlParserCtxt*>(error->ctxt);
    if (parser->nameNr > 0 && parser->name != nullptr) {
      kept = ended_inside_message(reinterpret_cast<const char*>(parser->name));
      return;
    }
  }
  std::string message = error->message != nullptr ? error->message : "parse error";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  kept = message.empty() ? "parse error" : message;
}

XmlStream::XmlStream(const std::string& path, std::string label, Raise raise)
    : label_(std::move(label)), raise_(raise), file_(open_document_file(path)) {
  initialise_parser();
  // The file is read through the markup scan, so that no block reaches the parser past a limit.
  reader_ = xmlReaderForIO(&XmlStream::io_read, &XmlStream::io_close, this, nullptr, nullptr, kParseOptions);
  if (reader_ == nullptr) {
    refuse_over_limit();
    throw std::bad_alloc();
  }
  xmlTextReaderSetStructuredErrorHandler(reader_, &XmlStream::on_error, this);
}

int XmlStream::io_read(void* self, char* buffer, int size) {
  auto* s = static_cast<XmlStream*>(self);
  if (s->pending_.empty()) {
    // Bytes before the offending tag go on; the parser stops at the next read.
    if (s->file_.over() || !s->file_.read_error().empty()) return -1;
    s->pending_ = s->file_.next();
    if (s->pending_.empty()) return s->file_.over() || !s->file_.read_error().empty() ? -1 : 0;
  }
  const std::size_t n = std::min(s->pending_.size(), static_cast<std::size_t>(size));
  std::memcpy(buffer, s->pending_.data(), n);
  s->pending_.remove_prefix(n);
  return static_cast<int>(n);
}

int XmlStream::io_close(void*) { return 0; }

XmlStream::~XmlStream() {
  xmlFreeTextReader(reader_);
}

bool XmlStream::read() {
  int result = 1;
  if (positioned_) positioned_ = false;  // skip_subtree already moved onto it
  else result = xmlTextReaderRead(reader_);
  return arrive(result);
}

xmlNode* XmlStream::expand() {
  xmlNode* node = xmlTextReaderExpand(reader_);
  refuse_over_limit();
  if (!error_.empty()) fail(error_);
  if (node == nullptr) fail("the XML parser stopped");
  return node;
}

void XmlStream::skip_subtree() {
  const int result = xmlTextReaderNext(reader_);
  positioned_ = arrive(result);
}

bool XmlStream::arrive(int result) {
  refuse_over_limit();
  if (!error_.empty()) fail(error_);
  if (result < 0) fail("the XML parser stopped");
  if (result == 0) return false;
  const int kind = type();
  if (kind == XML_READER_TYPE_ENTITY_REFERENCE)
    fail("entity reference '&" + std::string(local_name()) + ";': entities are not expanded");
  if (kind == XML_READER_TYPE_DOCUMENT_TYPE) refuse_entity_declarations();
  return true;
}

std::optional<std::string> XmlStream::attribute(const char* name) const {
  return take(xmlTextReaderGetAttribute(reader_, reinterpret_cast<const xmlChar*>(name)));
}

std::optional<std::string> XmlStream::xml_lang() const {
  return take(xmlTextReaderGetAttributeNs(reader_, reinterpret_cast<const xmlChar*>("lang"),
                                          reinterpret_cast<const xmlChar*>("http://www.w3.org/XML/1998/namespace")));
}

void XmlStream::refuse_over_limit() const {
  if (file_.over()) {
    varnu::Position where;
    where.line = file_.limits().line();
    raise_(varnu::ErrorCode::Limit, file_.limits().message(label_), where);
    throw std::logic_error("XmlStream raise callback returned");
  }
  if (!file_.read_error().empty()) fail(file_.read_error());
}

void XmlStream::fail(const std::string& what) const {
  varnu::Position where;
  where.line = static_cast<std::uint64_t>(xmlTextReaderGetParserLineNumber(reader_));
  where.column = static_cast<std::uint64_t>(xmlTextReaderGetParserColumnNumber(reader_));
  raise_(varnu::ErrorCode::Syntax,
         label_ + " cannot be read: line " + std::to_string(where.line) + ": " + what, where);
  throw std::logic_error("XmlStream raise callback returned");
}

void XmlStream::on_error(void* self, xmlErrorPtr error) {
  keep_first_error(static_cast<XmlStream*>(self)->error_, error);
}

// A declared entity could be expanded inside attribute values, where no reference node is
// reported: a document that declares any is refused before one can be used.
void XmlStream::refuse_entity_declarations() const {
  // Not xmlTextReaderCurrentDoc: that would make the reader keep the whole tree.
  const xmlNode* current = xmlTextReaderCurrentNode(reader_);
  const xmlDtdPtr dtd = current == nullptr || current->doc == nullptr ? nullptr : current->doc->intSubset;
  if (dtd != nullptr && (dtd->entities != nullptr || dtd->pentities != nullptr))
    fail("the document type declares entities, which are not read");
}

}  // namespace varnu::xml
