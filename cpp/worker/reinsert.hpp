#pragma once
// The reinsertion behind REINSERT_REQUEST: the translations the client streamed, held until the
// end of the request, and the call into the package rewriter.

#include <vector>

#include "worker/worker.hpp"

namespace varnu::worker {

// The translations of one request in arrival order; bounded by the request's
// max_translation_units and max_translation_bytes, checked as they arrive.
class TranslationSpool {
 public:
  void add(Translation t) { items_.push_back(std::move(t)); }
  const std::vector<Translation>& items() const noexcept { return items_; }

 private:
  std::vector<Translation> items_;
};

// Whether this build carries the package rewriter.
extern const bool kReinsertionBuilt;

// Writes the translated package to req.output_path; throws varnu::Error (or an Office Fault) when
// it cannot. A build without the rewriter throws std::logic_error, reported as kInternalError.
ReinsertOutcome reinsert_package(const ReinsertRequest& req, const TranslationSpool& spool);

}  // namespace varnu::worker
