// The one-shot self test: a small built-in DOCX written to a temporary file and read through the
// same request loop the client talks to, from memory.

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/io/sink.hpp"
#include "core/zip/writer.hpp"
#include "worker/memory_io.hpp"
#include "worker/worker.hpp"

namespace varnu::worker {

namespace {

constexpr const char* kTypes =
    "<?xml version='1.0' encoding='UTF-8'?><Types xmlns='http://schemas.openxmlformats.org/package/2006/content-types'>"
    "<Default Extension='xml' ContentType='application/xml'/>"
    "<Override PartName='/word/document.xml' "
    "ContentType='application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml'/></Types>";
constexpr const char* kRels =
    "<?xml version='1.0' encoding='UTF-8'?><Relationships "
    "xmlns='http://schemas.openxmlformats.org/package/2006/relationships'><Relationship Id='rId1' "
    "Type='http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument' "
    "Target='word/document.xml'/></Relationships>";
// Two paragraphs for two units. The second is split over two runs with a tab between them, and
// xml:space keeps the blank after "second", so its text must come out as "second \tparagraph".
constexpr const char* kDocument =
    "<?xml version='1.0' encoding='UTF-8'?><w:document "
    "xmlns:w='http://schemas.openxmlformats.org/wordprocessingml/2006/main'><w:body>"
    "<w:p><w:r><w:t>Self test</w:t></w:r></w:p><w:p><w:r><w:t xml:space='preserve'>second </w:t></w:r>"
    "<w:r><w:tab/><w:t>paragraph</w:t></w:r></w:p></w:body></w:document>";

// `extra` is pasted in right after the source path, so it must be empty or start with a comma and
// hold complete members. The path goes through to_json, which quotes and escapes it.
std::string request_payload(const std::string& path, const char* extra) {
  return std::string("{\"required\":{\"format\":\"docx\",\"source_path\":") + to_json(Value::string(path)) +
         extra + ",\"source_locale\":\"en\",\"target_locale\":null,\"options\":{}}}";
}

// Gives nullptr when "required" or the member is absent, and also when the payload is not an
// object, since find answers that the same way.
const Value* required_member(const Frame& f, std::string_view name) {
  const Value* r = f.payload.find("required");
  return r == nullptr ? nullptr : r->find(name);
}

}  // namespace

// Builds the package on disk, queues every request in memory, runs the loop to its end and only
// then examines the answer. Both the extraction and the reinsertion must succeed. Returns 0 on
// success and 1 on failure, with the reason logged.
int self_test(const Worker::Log& log) {
  char dir_template[] = "/tmp/varnu-office-selftest-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) {
    log("varnu-office: self test cannot make a temporary directory");
    return 1;
  }
  const std::string dir = dir_template;
  const std::string source = dir + "/self-test.docx", output = dir + "/self-test.out.docx";
  // Failures inside the try set this to 1 and do not return, so control still reaches the removal
  // of the two files and then of the directory, which has to be empty by then.
  int status = 0;
  try {
    {
      // The inner scope ends the writer and then the sink before the worker opens the file.
      io::FdSink sink = io::FdSink::open(source);
      zip::Writer zip(sink);
      for (const auto& [name, body] : {std::pair{"[Content_Types].xml", kTypes}, std::pair{"_rels/.rels", kRels},
                                       std::pair{"word/document.xml", kDocument}}) {
        zip.begin(name);
        zip.write(body);
        zip.end();
      }
      zip.finish();
    }
    // Only the first byte is given and the other fifteen are zero, which is enough to tell the
    // three requests apart.
    const RequestId hello{1}, extract{2}, rewrite{3};
    std::string in = encode_frame(kHello, hello, "{\"required\":{}}");
    in += encode_frame(kExtractRequest, extract, request_payload(source, ""));
    {
      // The same source with an output path added. The batch and the end frame that follow carry
      // this request's id, and translate just one of the two units.
      std::string payload = request_payload(source, (",\"output_path\":" + to_json(Value::string(output))).c_str());
      in += encode_frame(kReinsertRequest, rewrite, payload);
      in += encode_frame(kTranslationBatch, rewrite,
                         "{\"required\":{\"units\":[{\"required\":{\"unit_id\":\"docx:body:p/0\","
                         "\"source\":\"Self test\",\"target\":\"Selbsttest\"}}]}}");
      in += encode_frame(kTranslationEnd, rewrite, "{\"required\":{}}");
    }
    MemoryInput input(std::move(in));
    MemoryOutput out;
    Worker worker(input, out, log);
    if (worker.serve() != 0) throw std::runtime_error("the request loop failed");
    std::vector<std::string> texts;
    bool rewritten = false;
    for (const Frame& f : frames_of(out.bytes)) {
      if (f.header.frame_type == kError) {
        const Value* m = required_member(f, "message");
        throw std::runtime_error(m != nullptr ? m->text() : "ERROR frame");
      }
      if (f.header.frame_type == kUnit)
        if (const Value* s = required_member(f, "source")) texts.push_back(s->text());
      // Units may come singly or in batches; both forms feed the same list in arrival order.
      if (f.header.frame_type == kUnitBatch)
        if (const Value* units = required_member(f, "units"))
          for (const Value& unit : units->items())
            if (const Value* r = unit.find("required"))
              if (const Value* s = r->find("source")) texts.push_back(s->text());
      // An answer without units_written leaves the flag alone, so the extraction's result cannot
      // clear it. One translation was sent, hence the expected 1.
      if (f.header.frame_type == kResult)
        if (const Value* n = required_member(f, "units_written")) rewritten = n->as_int() == 1;
    }
    // Compares number, order and exact text, so a missing unit, an extra one or a lost tab all
    // fail.
    if (texts != std::vector<std::string>{"Self test", "second \tparagraph"})
      throw std::runtime_error("the built-in package gave other units");
    if (!rewritten) throw std::runtime_error("the built-in package was not rewritten");
    if (::access(output.c_str(), R_OK) != 0)
      throw std::runtime_error("the rewritten package is missing");
  } catch (const std::exception& e) {
    log(std::string("varnu-office: self test failed: ") + e.what());
    status = 1;
  }
  ::unlink(source.c_str());
  ::unlink(output.c_str());
  ::rmdir(dir.c_str());
  return status;
}

}  // namespace varnu::worker
