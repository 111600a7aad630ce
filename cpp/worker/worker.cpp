/*
 * Serves a framed request protocol: serve demands HELLO, then runs extraction and reinsertion
 * requests one after another until the input ends. Extraction turns a package's parts into JSON
 * units that extract sends in batches, while reinsert spools incoming translations into a job and
 * runs it after the last one. A broken stream goes through fail, which yields status 2 and ends
 * the loop; a fault in a request is answered with ERROR and the loop goes on. Both request kinds
 * set frame_limit_ from their own options and put the startup value back when they finish. The
 * pending names at the top let leftover output and spool files be removed from a signal.
 */
#include "worker/worker.hpp"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "core/office/docx.hpp"
#include "core/office/docx_stream.hpp"
#include "core/office/package.hpp"
#include "core/office/pptx.hpp"
#include "core/version.hpp"
#include "core/office/reinsert.hpp"
#include "core/text/utf8.hpp"
#include "worker/reinsert.hpp"
#include "worker/sha256.hpp"

namespace varnu::worker {

namespace vo = varnu::office;

// --- temporary output -----------------------------------------------------------------

namespace {

// NUL-terminated; empty when nothing is pending. The first byte goes in last, so a signal sees
// either no name or the whole one.
char g_output[4096], g_spool_dir[4096], g_spool_db[4096];

// Copies path.size() bytes from the second character on, which takes in the terminator: for "/t"
// that is 't' and NUL, and '/' follows last. An empty path, or one of 4096 bytes or more, leaves
// the slot empty, so nothing is removed for it.
void set_name(char (&slot)[4096], const std::string& path) noexcept {
  slot[0] = '\0';
  if (path.empty() || path.size() >= sizeof slot) return;
  std::memcpy(slot + 1, path.c_str() + 1, path.size());
  slot[0] = path[0];
}

}  // namespace

void set_pending_output(const std::string& path) noexcept { set_name(g_output, path); }
void clear_pending_output() noexcept { g_output[0] = '\0'; }
// Starting from empty slots, the database name goes in first, and clear_pending_spool takes it out
// last. A signal between the steps may thus see the file alone, but not the directory alone.
void set_pending_spool(const std::string& directory, const std::string& database) noexcept {
  set_name(g_spool_db, database);
  set_name(g_spool_dir, directory);
}
void clear_pending_spool() noexcept {
  g_spool_dir[0] = '\0';
  g_spool_db[0] = '\0';
}

// The database goes before its directory, since rmdir removes only an empty one. Only unlink and
// rmdir are called, both of which POSIX allows in a signal handler. The names stay set, so a
// repeated call just tries again.
void remove_pending_output() noexcept {
  if (g_output[0] != '\0') ::unlink(g_output);
  if (g_spool_db[0] != '\0') ::unlink(g_spool_db);
  if (g_spool_dir[0] != '\0') ::rmdir(g_spool_dir);
}

// --- options ----------------------------------------------------------------------------

struct Options {
  vo::Limits limits;
  std::uint64_t max_frame_bytes = 16777216;
  std::uint64_t max_text_unit_chars = 1000000;
  bool include_headers_footers = true;
  // Despite its type, this also steers docx extraction, which reads its comments and alt_text
  // switches.
  vo::PptxSwitches sw;
  // This and the three members below are filled only for a reinsertion; an extraction keeps the
  // defaults.
  std::uint64_t max_translation_units = 1000000;
  std::uint64_t max_translation_bytes = 1073741824;
  std::string missing_translation_policy = "preserve";
  std::string extra_translation_policy = "warn";
};

namespace {

// A fault in what the client asked, whose message goes back word for word. Catch it before the
// general std::exception handling: describe does not know this type and would answer with
// kInternalError.
struct RequestFault : std::exception {
  explicit RequestFault(std::string m) : message(std::move(m)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

// Options are type-checked only: a limit below zero allows nothing, one beyond 64 bits anything.
std::uint64_t limit_value(const Value& v) {
  // The caller has already checked is_integer, so a value that is not Int is an integer too large
  // for 64 bits, kept as text. -5 gives 0 and 7 gives 7, while 99999999999999999999 gives the
  // largest uint64 and the same number with a minus sign gives 0.
  if (v.kind() == Value::Kind::Int) return v.as_int() < 0 ? 0 : static_cast<std::uint64_t>(v.as_int());
  return v.text().starts_with('-') ? 0 : std::numeric_limits<std::uint64_t>::max();
}

// An absent option keeps its default; one of the wrong type throws RequestFault. Names that are
// not looked up here are ignored without an error.
Options read_options(const Value& o, bool for_export) {
  Options out;
  const auto wrong = [](std::string_view name) {
    return RequestFault{"Office worker option has the wrong type: " + std::string(name)};
  };
  const auto integer = [&](std::string_view name, std::uint64_t& into) {
    if (const Value* v = o.find(name)) {
      if (!v->is_integer()) throw wrong(name);
      into = limit_value(*v);
    }
  };
  const auto flag = [&](std::string_view name, bool& into) {
    if (const Value* v = o.find(name)) {
      if (!v->is_bool()) throw wrong(name);
      into = v->as_bool();
    }
  };
  // Accepts any string; reinsert_options decides later whether the word is a known policy.
  const auto word = [&](std::string_view name, std::string& into) {
    if (const Value* v = o.find(name)) {
      if (!v->is_string()) throw wrong(name);
      into = v->text();
    }
  };
  integer("max_frame_bytes", out.max_frame_bytes);
  integer("max_unit_bytes", out.limits.max_unit_bytes);
  integer("max_zip_entries", out.limits.max_zip_entries);
  integer("max_compressed_bytes", out.limits.max_compressed_bytes);
  integer("max_uncompressed_bytes", out.limits.max_uncompressed_bytes);
  // An integer too large for 64 bits becomes infinity with its own sign, instead of being refused.
  if (const Value* v = o.find("max_compression_ratio")) {
    if (!v->is_number()) throw wrong("max_compression_ratio");
    out.limits.max_compression_ratio =
        v->kind() == Value::Kind::Float  ? v->as_float()
        : v->kind() == Value::Kind::Int ? static_cast<double>(v->as_int())
                                         : (v->text().starts_with('-') ? -1.0 : 1.0) *
                                               std::numeric_limits<double>::infinity();
  }
  integer("max_text_unit_chars", out.max_text_unit_chars);
  // sw.comments is assigned in any case, so an absent option means true whatever PptxSwitches
  // starts with. The other switches keep their own defaults when absent.
  bool comments = true;
  flag("include_headers_footers", out.include_headers_footers);
  flag("include_comments", comments);
  out.sw.comments = comments;
  flag("include_slides", out.sw.slides);
  flag("include_speaker_notes", out.sw.speaker_notes);
  flag("include_notes", out.sw.notes);
  flag("include_slide_masters", out.sw.slide_masters);
  flag("include_slide_layouts", out.sw.slide_layouts);
  flag("include_notes_masters", out.sw.notes_masters);
  flag("include_handout_masters", out.sw.handout_masters);
  flag("include_master_layout_content", out.sw.master_layout_content);
  flag("include_alt_text", out.sw.alt_text);
  flag("include_charts", out.sw.charts);
  flag("include_diagrams", out.sw.diagrams);
  flag("include_document_metadata", out.sw.document_metadata);
  flag("include_hidden_slides", out.sw.hidden_slides);
  // An extraction does not look at these at all, so a wrongly typed max_translation_units passes
  // there but fails a reinsertion.
  if (for_export) {
    integer("max_translation_units", out.max_translation_units);
    integer("max_translation_bytes", out.max_translation_bytes);
    word("missing_translation_policy", out.missing_translation_policy);
    word("extra_translation_policy", out.extra_translation_policy);
  }
  return out;
}

// Policy words must match exactly: "Warn" or an empty string throws RequestFault. The two sets
// differ, as "preserve" is valid for missing translations but not for extra ones.
vo::ReinsertOptions reinsert_options(const Options& o) {
  vo::ReinsertOptions out;
  out.limits = o.limits;
  out.switches = o.sw;
  out.headers_footers = o.include_headers_footers;
  out.max_text_unit_chars = o.max_text_unit_chars;
  out.max_translation_units = o.max_translation_units;
  out.max_translation_bytes = o.max_translation_bytes;
  const std::string& missing = o.missing_translation_policy;
  if (missing == "preserve") out.missing = vo::MissingPolicy::Preserve;
  else if (missing == "warn") out.missing = vo::MissingPolicy::Warn;
  else if (missing == "error") out.missing = vo::MissingPolicy::Error;
  else throw RequestFault{"Office worker option has an unknown value: missing_translation_policy"};
  const std::string& extra = o.extra_translation_policy;
  if (extra == "warn") out.extra = vo::ExtraPolicy::Warn;
  else if (extra == "error") out.extra = vo::ExtraPolicy::Error;
  else throw RequestFault{"Office worker option has an unknown value: extra_translation_policy"};
  return out;
}

// The result refers into the payload, as do the results of required_string and options_object, so
// the frame must outlive them.
const Value& required_object(const Value& payload) {
  const Value* r = payload.find("required");
  if (r == nullptr || !r->is_object()) throw RequestFault{"Office worker frame is missing required object"};
  return *r;
}

const std::string& required_string(const Value& required, std::string_view name) {
  const Value* v = required.find(name);
  if (v == nullptr || !v->is_string())
    throw RequestFault{"Office worker request field is missing or not a string: " + std::string(name)};
  return v->text();
}

// "target_locale": a string or null.
void read_locale(const Value& required, std::string& into, bool& present) {
  // Absent and null both give present = false and leave `into` untouched; a number, list or other
  // type throws.
  const Value* v = required.find("target_locale");
  present = v != nullptr && v->is_string();
  if (v != nullptr && !v->is_string() && v->kind() != Value::Kind::Null)
    throw RequestFault{"Office worker request field is missing or not a string: target_locale"};
  if (present) into = v->text();
}

const Value& options_object(const Value& required) {
  const Value* v = required.find("options");
  if (v == nullptr || !v->is_object()) throw RequestFault{"Office worker request options must be an object"};
  return *v;
}

std::string fault_message(const vo::Fault& f) {
  // Only this kind gets its detail, quoted, added to the text; for other kinds the detail travels
  // solely in the "optional" part that error_payload builds.
  if (f.kind() == vo::FaultKind::UnsafeName) return f.text() + python_repr(f.detail());
  return f.text();
}

// Wraps its argument as {"required": ...}. An empty object gives {"required":{}}, the payload of
// DONE and of an interim RESULT.
Value required_only(Value required) {
  Value payload = Value::object();
  payload.add("required", std::move(required));
  return payload;
}

Value message_payload(std::string_view message) {
  Value required = Value::object();
  required.add("message", Value::string(std::string(message)));
  return required_only(std::move(required));
}

// --- extraction -------------------------------------------------------------------------------

// The units of one package in reading order, with the extensions the in-process road gives them.
class Extraction {
 public:
  // Preflight runs before the type is detected and before any part is read. The detected type must
  // equal the requested format, so a pptx sent as "docx" is a request fault naming both. Past that
  // check, whatever is not "docx" is handled as pptx.
  Extraction(const std::string& path, const std::string& format, const std::string& fingerprint,
             const Options& opts)
      : format_(format), fingerprint_(fingerprint), opts_(opts), package_(path, opts.limits) {
    const auto& names = package_.preflight();
    names_.insert(names.begin(), names.end());
    const std::string actual = package_.detect();
    if (actual != format_) throw RequestFault{"Expected " + format_ + " package, detected " + actual};
    parts_ = format_ == "docx" ? package_.docx_parts(opts.include_headers_footers, opts.sw.comments)
                               : vo::pptx_parts(package_, opts.sw);
  }

  const std::vector<std::string>& parts() const noexcept { return parts_; }

  // Calls `emit(payload)` for each unit of the part.
  template <class Emit>
  void part(const std::string& part, Emit&& emit) {
    // The part list may name something the package does not hold; such a part gives no units and
    // no error.
    if (names_.count(part) == 0) return;
    const bool docx = format_ == "docx";
    std::vector<vo::UnitRecord> units;
    if (docx) {
      units = vo::read_docx_part(package_, part, opts_.max_text_unit_chars, opts_.sw.alt_text);
    } else {
      // doc owns the tree that the root element belongs to, so it has to live through the
      // extraction call.
      const vo::XmlDoc doc = package_.read_xml(part);
      units = vo::extract_pptx_part(xmlDocGetRootElement(doc.get()), part, opts_.sw, opts_.max_text_unit_chars);
    }
    const std::string container = docx ? vo::docx_container(part) : vo::pptx_container(part);
    // Worked out once per part. number stays empty for parts other than slides and notes slides,
    // and office.slide_number is then left out.
    std::string area, number;
    if (!docx) {
      area = vo::pptx_area(part);
      if (part.starts_with("ppt/slides/slide") || part.starts_with("ppt/notesSlides/notesSlide"))
        number = vo::slide_number(part);
    }
    // Written as text, not built as values: a package has many units.
    std::string common;
    for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"input_format", format_},
                                      {"office.format", format_}, {"office.part", part},
                                      {"office.container", container},
                                      {"office.source_fingerprint", fingerprint_}}) {
      common += common.empty() ? "{" : ",";
      write_json_string(name, common);
      common += ':';
      write_json_string(value, common);
    }
    // One buffer serves all units of the part and is rewritten for each, which saves an allocation
    // per unit.
    std::string payload;
    for (const auto& u : units) {
      payload.assign("{\"required\":{\"unit_id\":");
      write_json_string(u.unit_id, payload);
      payload += ",\"source\":";
      write_json_string(u.text, payload);
      payload += ",\"status\":\"unknown\"},\"optional\":{\"extensions\":";
      // common was built once for the part and has no closing brace, so that add can append
      // further extensions after it.
      payload += common;
      const auto add = [&](std::string_view k, std::string_view v) {
        payload += ',';
        write_json_string(k, payload);
        payload += ':';
        write_json_string(v, payload);
      };
      // A docx unit gets at most the alt-text mark; the area and node kind extensions are for pptx
      // alone.
      if (docx) {
        if (u.kind == vo::UnitKind::AltText) add("office.alt_text", "true");
      } else if (u.kind == vo::UnitKind::Paragraph) {
        add("office.area", area);
        if (!number.empty()) add("office.slide_number", number);
      } else if (u.kind == vo::UnitKind::Comment) {
        add("office.area", "comments");
        add("office.node_kind", "comment");
      } else if (u.kind == vo::UnitKind::Property) {
        add("office.area", "document_metadata");
        add("office.node_kind", "metadata");
        add("office.property", u.name);
      } else {
        add("office.area", "alt_text");
        add("office.alt_text", "true");
        add("office.attribute", u.name);
      }
      // Closes extensions, optional and the payload itself, in that order.
      payload += "}}}";
      // The view is good only during the call, because the next unit overwrites the buffer; emit
      // must copy or write what it needs.
      emit(std::string_view(payload));
    }
  }

 private:
  std::string format_, fingerprint_;
  // A reference, so the Options given to the constructor must outlive this object; in extract both
  // are locals and the options are declared first.
  const Options& opts_;
  vo::Package package_;
  std::unordered_set<std::string> names_;
  std::vector<std::string> parts_;
};

// The text of any other exception is withheld and replaced by kInternalError. That covers
// std::bad_alloc too, which is why the callers test for it earlier.
std::string describe(const std::exception& e) {
  if (const auto* f = dynamic_cast<const vo::Fault*>(&e)) return fault_message(*f);
  if (const auto* r = dynamic_cast<const varnu::Error*>(&e)) return r->what();
  return std::string(kInternalError);
}

// The ERROR payload of a failed request: the message, and for a package fault its parts, so
// that the client words it as the in-process road does (its quoting, its name for the source).
Value error_payload(const std::exception& e) {
  Value payload = message_payload(describe(e));
  if (const auto* f = dynamic_cast<const vo::Fault*>(&e)) {
    Value optional = Value::object();
    optional.add("fault", Value::string(vo::fault_kind_name(f->kind())));
    optional.add("text", Value::string(f->text()));
    // The raw detail, whereas the message may already hold it quoted by python_repr.
    optional.add("detail", Value::string(f->detail()));
    payload.add("optional", std::move(optional));
  }
  return payload;
}

}  // namespace

// --- the loop ---------------------------------------------------------------------------------

bool Worker::read_exact(char* buf, std::size_t n, std::size_t& got) {
  // The source may return fewer bytes than asked for, hence the loop; 0 means the end. got tells
  // the caller how much arrived, and so whether the input ended between frames or inside one.
  got = 0;
  while (got < n) {
    const std::size_t r = in_.read(buf + got, n - got);
    if (r == 0) return false;
    got += r;
  }
  return true;
}

// End means that not one header byte arrived. Failed means fail has already answered and logged,
// so the caller must stop without reporting again. plain and taken go together: when *taken is
// true the data lies in plain or batch_ and frame.payload is not filled.
Worker::Read Worker::read_frame(Frame& frame, std::uint64_t limit, office::TranslationPayload* plain, bool* taken) {
  if (taken != nullptr) *taken = false;
  unsigned char header[kHeaderBytes];
  std::size_t got = 0;
  if (!read_exact(reinterpret_cast<char*>(header), kHeaderBytes, got)) {
    if (got == 0) return Read::End;
    // No header could be decoded, so there is no request ID to answer to and the fault is only
    // logged.
    fail(nullptr, "Office protocol frame is truncated");
    return Read::Failed;
  }
  frame.header = decode_header(header);
  const RequestId& id = frame.header.request_id;
  if (std::string_view(frame.header.magic.data(), 4) != kMagic) {
    fail(&id, "Invalid Office protocol frame magic");
    return Read::Failed;
  }
  if (frame.header.major != kProtocolMajor) {
    fail(&id, "Unsupported Office protocol major version: " + std::to_string(frame.header.major));
    return Read::Failed;
  }
  // Checked before any payload byte is read; a length equal to the limit passes. The payload is
  // left unread, so the next frame could not be found and the stream has to end here.
  if (frame.header.length > limit) {
    fail(&id, "Office protocol frame exceeds max_frame_bytes");
    return Read::Failed;
  }
  // The buffer grows with the bytes that arrive, never by the announced length alone.
  std::string payload;
  std::size_t remaining = frame.header.length;
  while (remaining > 0) {
    const std::size_t take = std::min(remaining, kPayloadChunk);
    const std::size_t at = payload.size();
    payload.resize(at + take);
    if (!read_exact(payload.data() + at, take, got)) {
      fail(&id, "Office protocol frame is truncated");
      return Read::Failed;
    }
    remaining -= take;
  }
  // Most translations are read without building their JSON values.
  if (plain != nullptr && frame.header.frame_type == kTranslationUnit && valid_utf8(payload) &&
      office::read_plain_translation_payload(payload, *plain)) {
    *taken = true;
    return Read::Frame;
  }
  // UTF-8 is checked here because this road bypasses parse_json, which otherwise reports it. When
  // the plain reader declines a payload, that is not an error: the full parse below takes over and
  // finds the exact fault, if there is one.
  if (plain != nullptr && frame.header.frame_type == kTranslationBatch && valid_utf8(payload) &&
      read_plain_batch(payload)) {
    *taken = true;
    return Read::Frame;
  }
  Parsed parsed = parse_json(payload);
  if (parsed.error == ParseError::Utf8) {
    fail(&id, "Office protocol payload is not valid UTF-8");
    return Read::Failed;
  }
  if (parsed.error == ParseError::Depth) {
    fail(&id, "Office protocol payload nests too deeply");
    return Read::Failed;
  }
  if (parsed.error != ParseError::None) {
    fail(&id, "Office protocol payload is not valid JSON");
    return Read::Failed;
  }
  // A list or a bare number is valid JSON too; refusing it here lets the later code look up
  // members on frame.payload without a further check.
  if (!parsed.value.is_object()) {
    fail(&id, "Office protocol payload must be an object");
    return Read::Failed;
  }
  frame.payload = std::move(parsed.value);
  return Read::Frame;
}

bool Worker::read_plain_batch(std::string_view payload) {
  // Each entry keeps its texts' room for the next batch.
  return office::read_plain_translation_batch(payload, batch_, batch_size_);
}

// Returns 2, the status that ends serve, so callers can write `return fail(...)`. With a null id
// no ERROR is sent, but the flush still pushes out frames written earlier.
int Worker::fail(const RequestId* id, std::string_view message) {
  if (id != nullptr) send_error(*id, message);
  out_.flush();
  log_("varnu-office: " + std::string(message));
  return 2;
}

// An oversized payload is replaced by an ERROR under the same ID. That ERROR is not measured
// again: under a limit of 0 it still goes out, and there is no endless replacement. Nothing is
// flushed here, so callers flush when the client should see the frame.
void Worker::send(std::uint16_t type, const RequestId& id, const Value& payload) {
  std::string text = to_json(payload);
  if (text.size() > frame_limit_) {
    text = to_json(message_payload("Office worker frame exceeds max_frame_bytes"));
    type = kError;
  }
  out_.write(encode_frame(type, id, text));
}

// Same limit rule as send, for a payload that is already JSON text; one exactly at the limit
// passes.
void Worker::send_text(std::uint16_t type, const RequestId& id, std::string_view payload) {
  if (payload.size() > frame_limit_) {
    send(kError, id, message_payload("Office worker frame exceeds max_frame_bytes"));
    return;
  }
  out_.write(encode_frame(type, id, payload));
}

void Worker::send_error(const RequestId& id, std::string_view message) {
  send(kError, id, message_payload(message));
  out_.flush();
}

// Returns no status, because a failed extraction does not harm the stream: the client gets ERROR
// in place of DONE and serve reads the next request. Units may already have gone out before the
// ERROR.
void Worker::extract(const Frame& request) {
  const RequestId& id = request.header.request_id;
  try {
    const Value& required = required_object(request.payload);
    const std::string& format = required_string(required, "format");
    const std::string& path = required_string(required, "source_path");
    // Called for its check alone: a request without a string source_locale is refused.
    required_string(required, "source_locale");
    std::string locale;
    bool has_locale = false;
    read_locale(required, locale, has_locale);
    const Options opts = read_options(options_object(required), false);
    // Set before the first frame is sent, so it bounds the whole answer, ERROR included. If
    // reading the options throws, the startup limit is still in force.
    frame_limit_ = opts.max_frame_bytes;
    const std::string fingerprint = file_fingerprint(path, opts.limits.max_compressed_bytes);
    Value start = Value::object();
    start.add("source_fingerprint", Value::string(fingerprint));
    const Value start_payload = required_only(std::move(start));
    send(kDocumentStart, id, start_payload);
    // The client gets the fingerprint before the package is opened, so a wrong format or a damaged
    // package shows up as an ERROR after DOCUMENT_START.
    out_.flush();
    Extraction extraction(path, format, fingerprint, opts);
    // Units go out several to a frame, within the request's frame limit; a unit that fits no
    // batch goes alone, as a UNIT frame, and is refused there when it exceeds the limit too.
    const std::size_t batch_limit = static_cast<std::size_t>(std::min<std::uint64_t>(frame_limit_, office::kBatchBytes));
    std::string batch;
    std::size_t batched = 0;
    const auto flush_batch = [&] {
      // A part without units must not produce an empty batch frame.
      if (batched == 0) return;
      batch += office::kBatchTail;
      out_.write(encode_frame(kUnitBatch, id, batch));
      out_.flush();
      batch.clear();
      batched = 0;
    };
    const auto emit = [&](std::string_view unit) {
      const std::size_t framing = office::kBatchHead.size() + office::kBatchTail.size();
      // The 1 is the comma; the head is already in batch. With a limit of 100, a batch of 60 and a
      // tail of 2, a unit of 37 just fits (60 + 1 + 37 + 2 = 100), while one of 38 sends the batch
      // first.
      if (batched > 0 && (batched == office::kBatchUnits || batch.size() + 1 + unit.size() + office::kBatchTail.size() > batch_limit))
        flush_batch();
      // A unit this large also trips the test above whenever a batch is open, since the batch is
      // at least as long as its head. Earlier units therefore go out first and the reading order
      // holds.
      if (unit.size() + framing > batch_limit) {
        send_text(kUnit, id, unit);
        return;
      }
      batch += batched == 0 ? office::kBatchHead : std::string_view(",");
      batch += unit;
      ++batched;
    };
    // No keepalive frame exists: a part that kept the client waiting is followed by the same
    // DOCUMENT_START again, which the client reads as a sign of life.
    auto last = std::chrono::steady_clock::now();
    for (const auto& part : extraction.parts()) {
      extraction.part(part, emit);
      // A part's units are not held back for the next part's: the client reads at its pace.
      flush_batch();
      const auto now = std::chrono::steady_clock::now();
      // Time is counted per part, not in total, because last moves on after each one: ten parts of
      // 0.9 s send no repeat, while one part of 1.5 s sends one.
      if (now - last > std::chrono::seconds(1)) send(kDocumentStart, id, start_payload);
      last = now;
      out_.flush();
    }
    send(kDone, id, required_only(Value::object()));
    out_.flush();
  } catch (const RequestFault& f) {
    send_error(id, f.message);
  } catch (const std::bad_alloc&) {
    // Has its own clause ahead of the general one, which would turn it into kInternalError.
    send_error(id, "Office worker is out of memory");
  } catch (const std::exception& e) {
    send(kError, id, error_payload(e));
    out_.flush();
  }
  // Reached after success and after each handled failure, so one request's limit does not carry
  // over to the next.
  frame_limit_ = kStartupFrameLimit;
}

// Reads every translation up to TRANSLATION_END before any frame is written, spooling each as
// it comes; a stream fault ends the worker, a request fault gives ERROR once the end of the
// translations is reached.
int Worker::reinsert(const Frame& request) {
  const RequestId& id = request.header.request_id;
  // Holds the first fault of the request. Once it is set, later translations are read and dropped
  // and the job is not run, so nothing overwrites it. While it is empty, job is not null.
  std::optional<Value> fault;
  std::unique_ptr<Reinsertion> job;
  const auto record = [&](const std::exception& e) {
    // These two types are tested first because error_payload would report both as an internal
    // error.
    if (const auto* f = dynamic_cast<const RequestFault*>(&e)) fault = message_payload(f->message);
    else if (dynamic_cast<const std::bad_alloc*>(&e)) fault = message_payload("Office worker is out of memory");
    else fault = error_payload(e);
  };
  try {
    const Value& required = required_object(request.payload);
    ReinsertRequest req;
    req.format = required_string(required, "format");
    req.source_path = required_string(required, "source_path");
    req.output_path = required_string(required, "output_path");
    read_locale(required, req.target_locale, req.has_target_locale);
    const Options opts = read_options(options_object(required), true);
    // Set before the job is built: should its constructor throw, the translations still to come
    // are nevertheless read under the limit the client asked for.
    frame_limit_ = opts.max_frame_bytes;
    job = std::make_unique<Reinsertion>(std::move(req), reinsert_options(opts));
  } catch (const std::exception& e) {
    record(e);
  }
  office::TranslationPayload plain;
  for (;;) {
    Frame frame;
    bool taken = false;
    const Read r = read_frame(frame, frame_limit_, &plain, &taken);
    // The input may end cleanly only between requests; here translations or their end are still
    // due.
    if (r == Read::End) return fail(nullptr, "Office worker input ended inside a reinsertion request");
    if (r == Read::Failed) return 2;
    // The ERROR carries the ID of the frame that came, not that of the running request.
    if (frame.header.request_id != id) return fail(&frame.header.request_id, "Office worker request ID mismatch");
    const std::uint16_t type = frame.header.frame_type;
    if (type == kTranslationEnd) break;
    if (type != kTranslationUnit && type != kTranslationBatch)
      return fail(&id, "Unexpected Office worker frame: " + std::to_string(type));
    // The client goes on sending after a fault, so its frames must be consumed up to the end mark;
    // otherwise serve would take them for new requests. ID and type are still checked above, so a
    // stream error ends the worker even now.
    if (fault) continue;
    try {
      if (taken && type == kTranslationUnit) {
        job->add(plain.unit_id, plain.target);
        continue;
      }
      if (taken) {
        // If an entry throws, those before it are already in the job. That has no effect on the
        // output, as the recorded fault keeps run from being called.
        for (std::size_t i = 0; i < batch_size_; ++i) job->add(batch_[i].unit_id, batch_[i].target);
        continue;
      }
      // The road for translations the plain readers declined. Entries of a batch come straight
      // from a list and may be of any type, hence the object check. source must be a string, but
      // only unit_id and target reach the job.
      const auto add = [&](const Value& payload) {
        if (!payload.is_object()) throw RequestFault{"Office worker frame is missing required object"};
        const Value& required = required_object(payload);
        const std::string& unit_id = required_string(required, "unit_id");
        required_string(required, "source");
        job->add(unit_id, required_string(required, "target"));
      };
      if (type == kTranslationUnit) {
        add(frame.payload);
        continue;
      }
      const Value* units = required_object(frame.payload).find("units");
      if (units == nullptr || units->kind() != Value::Kind::Array)
        throw RequestFault{"Office worker request field is missing or not a list: units"};
      for (const Value& unit : units->items()) add(unit);
    } catch (const std::exception& e) {
      record(e);
    }
  }
  if (!fault) {
    try {
      // No keepalive frame exists: a rewrite that keeps the client waiting sends an interim
      // RESULT now and then; the last RESULT is the one the client keeps.
      auto last = std::chrono::steady_clock::now();
      // run may call this as often as it likes; calls less than a second after the last frame do
      // nothing. The interim RESULT has an empty required object, unlike the final one with its
      // counts.
      const vo::Poll poll = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now - last < std::chrono::seconds(1)) return;
        last = now;
        send(kResult, id, required_only(Value::object()));
        out_.flush();
      };
      const ReinsertOutcome outcome = job->run(poll);
      // Warnings are sent once the rewrite has finished, and before the final RESULT.
      for (const auto& w : outcome.warnings) {
        Value required = Value::object();
        required.add("code", Value::string(w.code));
        required.add("message", Value::string(w.message));
        Value optional = Value::object();
        // Empty fields are left out, yet "optional" itself is always present, if need be as an
        // empty object.
        if (!w.unit_id.empty()) optional.add("unit_id", Value::string(w.unit_id));
        if (!w.part.empty()) optional.add("part", Value::string(w.part));
        Value payload = required_only(std::move(required));
        payload.add("optional", std::move(optional));
        send(kWarning, id, payload);
      }
      Value result = Value::object();
      result.add("units_written", Value::integer(static_cast<std::int64_t>(outcome.units_written)));
      result.add("source_fingerprint", Value::string(outcome.source_fingerprint));
      result.add("output_bytes", Value::integer(static_cast<std::int64_t>(outcome.output_bytes)));
      send(kResult, id, required_only(std::move(result)));
      send(kDone, id, required_only(Value::object()));
      out_.flush();
    } catch (const std::exception& e) {
      // Failures of the run end up here as well, so interim RESULT frames may be followed by ERROR
      // instead of DONE.
      record(e);
    }
  }
  // Destroys the job before a failure is reported, so its destructor has finished by the time the
  // client reads the ERROR.
  job.reset();
  if (fault) {
    send(kError, id, *fault);
    out_.flush();
  }
  frame_limit_ = kStartupFrameLimit;
  // 0 also after an ERROR: the translations were read to their end, so the stream stands at the
  // next request.
  return 0;
}

// Input that ends between requests gives 0, but before HELLO it is a failure. HELLO is valid only
// as the first frame; a second one ends the worker as unexpected.
int Worker::serve() {
  bool greeted = false;
  for (;;) {
    Frame frame;
    // Passes no plain target, so a translation frame outside a reinsertion is parsed in full and
    // then refused by its type.
    const Read r = read_frame(frame, frame_limit_);
    if (r == Read::End) return greeted ? 0 : fail(nullptr, "Office worker input ended before HELLO");
    if (r == Read::Failed) return 2;
    const RequestId& id = frame.header.request_id;
    const std::uint16_t type = frame.header.frame_type;
    if (!greeted) {
      if (type != kHello) return fail(&id, "Unexpected Office worker frame: " + std::to_string(type));
      greeted = true;
      Value ready = Value::object();
      ready.add("worker_version", Value::string(std::string(varnu::kVersion)));
      ready.add("protocol_major", Value::integer(kProtocolMajor));
      ready.add("protocol_minor", Value::integer(kProtocolMinor));
      Value ready_payload = required_only(std::move(ready));
      // What the client may use beyond one frame per translation.
      Value offers = Value::object();
      offers.add("translation_batches", Value::boolean(true));
      ready_payload.add("optional", std::move(offers));
      send(kReady, id, ready_payload);
      out_.flush();
      continue;
    }
    if (type == kExtractRequest) {
      extract(frame);
    } else if (type == kReinsertRequest) {
      // A nonzero status means fail has already reported a broken stream, so it is passed on as it
      // is.
      if (const int status = reinsert(frame); status != 0) return status;
    } else {
      return fail(&id, "Unexpected Office worker frame: " + std::to_string(type));
    }
  }
}

// --- names in their printable form ---------------------------------------------------------

namespace {

// False sends the code point to escape. The ranges cover control characters, the no-break space
// and soft hyphen, special spaces, invisible format marks, surrogates and a private-use block; the
// plain space 0x20 counts as printable.
bool printable(std::uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0xA0) return false;
  if (cp == 0xAD) return false;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F) ||
      (cp >= 0x205F && cp <= 0x2064) || cp == 0x3000 || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB))
    return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  return true;
}

void escape(std::uint32_t cp, std::string& out) {
  static const char kHex[] = "0123456789abcdef";
  const int digits = cp <= 0xFF ? 2 : cp <= 0xFFFF ? 4 : 8;
  out += digits == 2 ? "\\x" : digits == 4 ? "\\u" : "\\U";
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out.push_back(kHex[(cp >> s) & 15]);
}

}  // namespace

// The host's quoted form of a name; bytes that are not UTF-8 show as the escapes the host gives
// the surrogates it decodes them to.
std::string python_repr(std::string_view utf8) {
  const bool has_single = utf8.find('\'') != std::string_view::npos;
  const bool has_double = utf8.find('"') != std::string_view::npos;
  // Double quotes are used only when the name has a single quote and no double one: it's becomes
  // "it's". A name with both is put in single quotes, and its single quotes are escaped below.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  // No increment here, because decode_next moves i past the bytes it used; start remembers where
  // they began.
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t start = i;
    const char32_t cp = ::varnu::utf8::decode_next<::varnu::utf8::Invalid::kEscape,
                                                   ::varnu::utf8::Surrogates::kRefuse>(utf8, i);
    // Only the chosen quote character is escaped; the other kind stays as it is.
    if (cp == '\\' || cp == static_cast<unsigned char>(quote)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (!printable(cp)) {
      escape(cp, out);
    } else {
      // Copies the original bytes of the character, which avoids encoding cp again.
      out.append(utf8, start, i - start);
    }
  }
  out.push_back(quote);
  return out;
}

}  // namespace varnu::worker
