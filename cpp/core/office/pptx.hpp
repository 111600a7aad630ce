#pragma once
// The units of one PPTX part and the parts of a presentation in the order it shows them: the
// classification of parts, the containers, the paragraph text and the ids, once for the reader
// and for whatever rewrites the same paragraphs later.

#include <libxml/tree.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/office/docx.hpp"
#include "core/office/package.hpp"

namespace varnu::office {

struct PptxSwitches {
  bool slides = true, speaker_notes = true, notes = true, slide_masters = true, slide_layouts = true;
  bool notes_masters = true, handout_masters = true, master_layout_content = true, alt_text = true;
  bool charts = true, diagrams = true, document_metadata = true, hidden_slides = true, comments = true;
};

std::string pptx_area(std::string_view part);
bool pptx_area_enabled(std::string_view part, const PptxSwitches& sw);
// The ASCII digits of the file stem, in order; "" when there are none.
std::string slide_number(std::string_view part);
std::string pptx_container(std::string_view part);
bool is_hidden_slide(const xmlNode* root, std::string_view part);
std::string pptx_paragraph_text(const xmlNode* paragraph);
bool is_metadata_part(std::string_view part);
// The property a node of a document-properties part holds the value of, or "" when it holds none.
std::string metadata_property(const xmlNode* n, std::string_view part);

std::vector<UnitRecord> extract_pptx_part(const xmlNode* root, std::string_view part, const PptxSwitches& sw,
                                          std::uint64_t max_text_unit_chars);

// The parts to read, in reading order (slides as the presentation lists them).
std::vector<std::string> pptx_parts(Package& package, const PptxSwitches& sw);

}  // namespace varnu::office
