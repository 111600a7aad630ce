#include "worker/reinsert.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/error.hpp"
#include "worker/sha256.hpp"

namespace varnu::worker {

namespace {

constexpr const char* kSpoolName = "/translations.sqlite3";

std::string make_directory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/varnu-office-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    throw Error(ErrorCode::Os, std::string("cannot make a spool directory: ") + std::strerror(errno), {}, errno);
  return pattern;
}

}  // namespace

Reinsertion::Reinsertion(ReinsertRequest request, const office::ReinsertOptions& options)
    : request_(std::move(request)), options_(options), directory_(make_directory()) {
  set_pending_spool(directory_, directory_ + kSpoolName);
  try {
    spool_ = std::make_unique<office::TranslationSpool>(directory_, options_);
  } catch (...) {
    ::unlink((directory_ + kSpoolName).c_str());
    ::rmdir(directory_.c_str());
    clear_pending_spool();
    throw;
  }
}

Reinsertion::~Reinsertion() {
  if (spool_) {
    spool_->rollback();
    spool_->close();
  }
  ::unlink((directory_ + kSpoolName).c_str());
  ::rmdir(directory_.c_str());
  clear_pending_spool();
}

void Reinsertion::add(std::string_view unit_id, std::string_view target) { spool_->add(unit_id, target); }

ReinsertOutcome Reinsertion::run(const office::Poll& poll) {
  spool_->finish();
  set_pending_output(request_.output_path);
  ReinsertOutcome out;
  try {
    const office::ReinsertResult result = office::reinsert_package(request_.source_path, request_.output_path,
                                                                   request_.format, *spool_, options_, poll);
    out.units_written = result.units_written;
    for (const auto& w : result.warnings) out.warnings.push_back({w.code, w.message, w.unit_id, w.part});
    out.source_fingerprint = file_fingerprint(request_.source_path);
    struct stat st {};
    if (::stat(request_.output_path.c_str(), &st) == 0) out.output_bytes = static_cast<std::uint64_t>(st.st_size);
  } catch (...) {
    ::unlink(request_.output_path.c_str());
    clear_pending_output();
    throw;
  }
  clear_pending_output();
  return out;
}

}  // namespace varnu::worker
