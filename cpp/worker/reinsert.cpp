/*
 * Rewrites a package with streamed translations so that the output path changes only by a final
 * rename. The constructor makes a spool directory of its own, add fills the spool, and run
 * finishes it, rewrites into a temporary file beside the output and moves that into place. Every
 * add must therefore come before run. The paths are registered as pending while in use and cleared
 * once the files are removed or renamed.
 */
#include "worker/reinsert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

// A new, empty file beside `output` that only this worker knows, with the mode a newly created
// output would get; what a failure leaves is this file alone, never what stood at `output`.
std::string make_temporary_beside(const std::string& output) {
  // "out.docx" gives ".", "/out.docx" gives "/" and "/a/out.docx" gives "/a". Staying in the
  // output's directory keeps the later rename within one file system.
  const std::size_t slash = output.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : output.substr(0, slash);
  std::string pattern = directory + (directory == "/" ? "" : "/") + ".varnu-office-output-XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0)
    throw Error(ErrorCode::Os, "opening the output file failed", {}, errno);
  // The mask can only be read by setting it, hence the second call that puts it back. mkstemp
  // makes the file private to its owner; with a mask of 022 it becomes 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  ::close(fd);
  return pattern;
}

}  // namespace

Reinsertion::Reinsertion(ReinsertRequest request, const office::ReinsertOptions& options)
    : request_(std::move(request)), options_(options), directory_(make_directory()) {
  // The destructor does not run when a constructor throws, so the handler below repeats its
  // cleanup. The file goes first because rmdir removes only an empty directory.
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
  ::close(open_source(request_.source_path, options_.limits.max_compressed_bytes));
  const std::string temporary = make_temporary_beside(request_.output_path);
  set_pending_output(temporary);
  ReinsertOutcome out;
  try {
    const office::ReinsertResult result =
        office::reinsert_package(request_.source_path, temporary, request_.format, *spool_, options_, poll);
    out.units_written = result.units_written;
    for (const auto& w : result.warnings) out.warnings.push_back({w.code, w.message, w.unit_id, w.part});
    // Taken before the rename: if source and output are the same path, a later reading would
    // describe the new file.
    out.source_fingerprint = file_fingerprint(request_.source_path, options_.limits.max_compressed_bytes);
    struct stat st {};
    if (::stat(temporary.c_str(), &st) == 0) out.output_bytes = static_cast<std::uint64_t>(st.st_size);
    // The last step that can fail, so an error up to here leaves an earlier output as it was.
    if (::rename(temporary.c_str(), request_.output_path.c_str()) != 0)
      throw Error(ErrorCode::Os, "moving the output file into place failed", {}, errno);
  } catch (...) {
    ::unlink(temporary.c_str());
    clear_pending_output();
    throw;
  }
  clear_pending_output();
  return out;
}

}  // namespace varnu::worker
