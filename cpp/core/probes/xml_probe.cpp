#include "core/probes/xml_probe.hpp"

#include <libxml/parser.h>
#include <libxml/SAX2.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/xml/markup_limits.hpp"

namespace varnu::probes {

namespace {

struct ScanState {
  xmlParserCtxtPtr ctxt = nullptr;
  const StartElementCallback* callback = nullptr;
  bool stopped = false;
  std::exception_ptr error;
};

void on_start(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
              int /*nb_namespaces*/, const xmlChar** /*namespaces*/, int /*nb_attributes*/,
              int /*nb_defaulted*/, const xmlChar** /*attributes*/) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto* state = static_cast<ScanState*>(ctxt->_private);
  if (state->stopped) return;
  std::string name;
  if (prefix && !uri) {
    name = reinterpret_cast<const char*>(prefix);
    name += ':';
  }
  name += reinterpret_cast<const char*>(localname);
  bool stop;
  try {
    stop = (*state->callback)(name);
  } catch (...) {
    state->error = std::current_exception();
    stop = true;
  }
  if (stop) {
    state->stopped = true;
    xmlStopParser(ctxt);
  }
}

void silent(void*, xmlErrorPtr) {}

struct CtxtDeleter {
  void operator()(xmlParserCtxtPtr ctxt) const {
    if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt);
  }
};

}  // namespace

XmlScanEnd scan_xml_start_elements(ByteInput& input, const StartElementCallback& on_start_cb) {
  xmlSAXHandler sax{};
  xmlSAXVersion(&sax, 2);
  sax.startElementNs = on_start;
  sax.serror = silent;
  // No tree is built: only start elements are wanted, and a tree of a large buffer would cost
  // many times its size. The document and its internal subset are still kept, so declared
  // entities resolve and undeclared ones fail as for any other reader.
  sax.endElementNs = nullptr;
  sax.characters = nullptr;
  sax.ignorableWhitespace = nullptr;
  sax.cdataBlock = nullptr;
  sax.comment = nullptr;
  sax.processingInstruction = nullptr;
  sax.reference = nullptr;

  std::vector<char> block(1 << 16);
  xml::MarkupLimits limits(xml::MarkupSyntax::Xml, {kXmlScanMaxAttributesPerTag, kXmlScanMaxNamespacesInScope});
  std::size_t n = input.read(block.data(), block.size());
  std::size_t size = limits.admit(block.data(), n);
  // The first bytes go to the constructor so that the encoding is detected from them.
  const int head = static_cast<int>(std::min<std::size_t>(size, 4));
  std::unique_ptr<xmlParserCtxt, CtxtDeleter> ctxt(
      xmlCreatePushParserCtxt(&sax, nullptr, block.data(), head, nullptr));
  if (!ctxt) throw std::bad_alloc();
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ScanState state;
  state.ctxt = ctxt.get();
  state.callback = &on_start_cb;
  ctxt->_private = &state;

  const char* data = block.data() + head;
  size -= static_cast<std::size_t>(head);
  for (;;) {
    const bool last = n == 0;
    if (size > 0 || last) {
      xmlParseChunk(ctxt.get(), data, static_cast<int>(size), last ? 1 : 0);
    }
    if (state.error) std::rethrow_exception(state.error);
    if (state.stopped) return XmlScanEnd::Stopped;
    if (!ctxt->wellFormed) return XmlScanEnd::NotWellFormed;
    if (limits.over()) return XmlScanEnd::OverLimit;
    if (last) return XmlScanEnd::Finished;
    n = input.read(block.data(), block.size());
    data = block.data();
    size = limits.admit(data, n);
  }
}

}  // namespace varnu::probes
