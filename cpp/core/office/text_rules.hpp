#pragma once
// The text rules the Office walks share: blank as the host language's whitespace test, lengths
// in code points, and an element's own text (the character data before its first child).

#include <libxml/tree.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace varnu::office {

// Whitespace as Python's str.isspace: categories Zs, and bidirectional classes WS, B and S.
bool is_blank(std::string_view utf8);
std::size_t code_points(std::string_view utf8);
// The text and CDATA before the element's first other child; "" when there is none.
// The last path component without its last suffix, as path libraries give it.
std::string file_stem(std::string_view part);
void append_own_text(const xmlNode* element, std::string& out);

}  // namespace varnu::office
