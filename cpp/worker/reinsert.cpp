#include "worker/reinsert.hpp"

#include <stdexcept>

namespace varnu::worker {

const bool kReinsertionBuilt = false;

ReinsertOutcome reinsert_package(const ReinsertRequest&, const TranslationSpool&) {
  throw std::logic_error("the package rewriter is not part of this build");
}

}  // namespace varnu::worker
