// varnu-office: the Office worker. Frames on standard input and output, diagnostics on standard
// error; `--version` and `--self-test` run once and exit.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "core/version.hpp"
#include "worker/worker.hpp"

namespace {

class FdInput final : public varnu::worker::Input {
 public:
  std::size_t read(char* buf, std::size_t n) override {
    for (;;) {
      const ssize_t r = ::read(STDIN_FILENO, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) return 0;
    }
  }
};

// Frames are gathered and written in pieces of at least 64 KiB, or when the loop asks.
class FdOutput final : public varnu::worker::Output {
 public:
  void write(std::string_view b) override {
    buf_ += b;
    if (buf_.size() >= 65536) flush();
  }
  void flush() override {
    std::size_t at = 0;
    while (at < buf_.size()) {
      const ssize_t w = ::write(STDOUT_FILENO, buf_.data() + at, buf_.size() - at);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // The client has gone: nothing can be said any more.
        varnu::worker::remove_pending_output();
        ::_exit(3);
      }
      at += static_cast<std::size_t>(w);
    }
    buf_.clear();
  }

 private:
  std::string buf_;
};

void on_terminate(int) {
  varnu::worker::remove_pending_output();
  ::_exit(143);
}

void log_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string arg = argv[1];
    if (argc == 2 && arg == "--version") {
      std::cout << varnu::kVersion << "\n";
      return 0;
    }
    if (argc == 2 && arg == "--self-test") return varnu::worker::self_test(log_line);
    log_line("varnu-office: unknown argument: " + arg);
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = on_terminate;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  FdInput in;
  FdOutput out;
  varnu::worker::Worker worker(in, out, log_line);
  const int status = worker.serve();
  out.flush();
  return status;
}
