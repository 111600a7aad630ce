/*
 * Walks the part list once, buffering text and tokens until another kind of part ends the run;
 * literal_markup works alone and passes its token through the markup escape.
 */
#include "core/placeholders/resolve.hpp"

#include "core/text/escape.hpp"

namespace varnu::placeholders {

std::vector<DissolvedPart> dissolve_placeholders(const std::vector<ExportPart>& parts) {
  std::vector<DissolvedPart> out;
  std::string run;
  bool pending = false;
  std::size_t order = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const ExportPart& part = parts[i];
    if (part.kind == ExportPart::Kind::Text || part.kind == ExportPart::Kind::Placeholder) {
      run += part.text;
      pending = true;
      continue;
    }
    // The flag decides this, not the run's length: a placeholder with an empty token still leaves
    // one empty merged part.
    if (pending) out.push_back({true, std::move(run), 0, 0});
    run.clear();
    pending = false;
    const bool code = part.kind == ExportPart::Kind::Code;
    out.push_back({false, {}, i, code ? order++ : 0});
  }
  if (pending) out.push_back({true, std::move(run), 0, 0});
  return out;
}

std::string literal_markup(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  varnu::escape::append_markup_text(out, token);
  return out;
}

}  // namespace varnu::placeholders
