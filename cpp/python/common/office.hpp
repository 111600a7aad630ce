#pragma once
// What the Office bindings share: the package is read in varnu._interchange_native
// (interchange/office_package.cpp) and rewritten in varnu._native (native/office.cpp), both under
// the part switches of the caller's options and with one message for a package in use.

#include <pybind11/pybind11.h>

#include <string_view>

#include "common/text.hpp"
#include "core/office/pptx.hpp"

namespace varnu::pybind {

inline constexpr const char* kOfficeBusy = "Office package is in use by another thread";

// A name as the package holds it; entry names are UTF-8 (CP437 names are decoded by the ZIP
// layer), and unpaired surrogates of a caller's text cannot name an entry.
inline pybind11::str office_text(std::string_view s) { return to_str(s, Surrogates::Escape); }

// The PPTX parts and areas that `o` (import or export options) asks for.
inline office::PptxSwitches pptx_switches(const pybind11::object& o) {
  const auto on = [&](const char* name) { return o.attr(name).cast<bool>(); };
  office::PptxSwitches sw;
  sw.slides = on("include_slides");
  sw.speaker_notes = on("include_speaker_notes");
  sw.notes = on("include_notes");
  sw.slide_masters = on("include_slide_masters");
  sw.slide_layouts = on("include_slide_layouts");
  sw.notes_masters = on("include_notes_masters");
  sw.handout_masters = on("include_handout_masters");
  sw.master_layout_content = on("include_master_layout_content");
  sw.alt_text = on("include_alt_text");
  sw.charts = on("include_charts");
  sw.diagrams = on("include_diagrams");
  sw.document_metadata = on("include_document_metadata");
  sw.hidden_slides = on("include_hidden_slides");
  sw.comments = on("include_comments");
  return sw;
}

}  // namespace varnu::pybind
