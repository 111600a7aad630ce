#pragma once
// The reinsertion behind REINSERT_REQUEST: the translations the client streams, spooled on disk
// as the in-process export spools them, then the package rewrite of the shared Office engine.

#include <memory>
#include <string>

#include "core/office/reinsert.hpp"
#include "worker/worker.hpp"

namespace varnu::worker {

class Reinsertion {
 public:
  // Makes the spool in a fresh directory under TMPDIR (or /tmp); the options' limits are
  // checked here, each at least 1, and again as the translations come.
  Reinsertion(ReinsertRequest request, const office::ReinsertOptions& options);
  ~Reinsertion();
  Reinsertion(const Reinsertion&) = delete;
  Reinsertion& operator=(const Reinsertion&) = delete;

  void add(std::string_view unit_id, std::string_view target);
  // Writes the package to the request's output path; `poll` is called between the engine's
  // steps. A failed rewrite leaves no output behind.
  ReinsertOutcome run(const office::Poll& poll);

 private:
  ReinsertRequest request_;
  office::ReinsertOptions options_;
  std::string directory_;
  std::unique_ptr<office::TranslationSpool> spool_;
};

}  // namespace varnu::worker
