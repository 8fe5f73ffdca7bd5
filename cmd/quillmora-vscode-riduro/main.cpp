// quillmora-vscode-riduro: the local back end the editor extension starts.
// It prints where it listens and the token to present, then serves until
// it is interrupted or terminated.

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api/export.h"
#include "bridge.h"
#include "late_free.h"
#include "http_server.h"
#include "quillmora/kit/text.h"

namespace {

using namespace quillmora;

[[noreturn]] void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Handler threads may still be running: skip static destructors.
  ::_exit(status);
}

// Every document read opens the file again; many concurrent requests need
// many descriptors.
void RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

bool WriteAll(int fd, std::string_view s, int& err) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // glibc gives each thread that allocates while others do an arena of its
  // own, up to eight per core, and keeps what is freed in it: after rounds of
  // 200 concurrent clients the idle server kept 130 MB to 870 MB. Four
  // arenas keep it near 24 MB (trimming after every call kept 115 MB); the
  // engines run one call at a time, so the allocator's locks are seldom
  // contended.
  ::mallopt(M_ARENA_MAX, 4);
  // glibc hands the top of a heap back to the system as soon as it is
  // freed, so each large call faulted the same memory in again (a parsed
  // tree of 20 MB: a sixth of the call). Up to 64 MiB free per arena is
  // kept instead, and handed back once the server is idle
  // (serverLateFree). Blocks of 1 MiB and more (a large reply's) are mapped
  // of their own and go back as soon as they are freed: in the heaps they
  // would leave holes that smaller allocations split, which raised the
  // peak of the next large reply.
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A client that goes away mid-reply must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  RaiseOpenFileLimit();

  const std::string program = argc > 0 ? argv[0] : "quillmora-vscode-riduro";
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  std::string flag_message;
  auto parsed = riduro::parseFlags(args, program, flag_message);
  if (!parsed.flags) {
    int ignored = 0;
    WriteAll(STDERR_FILENO, flag_message, ignored);
    Exit(parsed.exit_status);
  }

  // The stop signals are taken by sigwait on this thread only: block them
  // before any other thread exists so every thread inherits the mask. A
  // hang-up (the terminal or the editor went away) and a quit stop the
  // server as a terminate does, so no save is cut off mid-write.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stop_signals, sig);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto service = api::NewQuillmoraService();
  auto token = riduro::randomToken();
  if (!token) {
    riduro::logLine("create auth token: " + token.error().message());
    Exit(1);
  }
  const riduro::riduroApp app(service, *token);

  riduro::HttpServer server([&app](riduro::Request& req) { return app.Serve(req); });
  auto addr = server.Listen(parsed.flags->listen);
  if (!addr) {
    riduro::logLine("listen: " + addr.error().message());
    Exit(1);
  }

  const std::string line = riduro::startupLine(*addr, *token);
  int err = 0;
  if (!WriteAll(STDOUT_FILENO, line, err)) {
    // Nobody learns where we listen: serving would be unreachable.
    riduro::logLine("write start-up line: " + kit::ErrnoText(err));
    Exit(1);
  }

  std::thread([&server] {
    auto st = server.Serve();
    if (!st && st.error().message() != riduro::kServerClosed) {
      riduro::logLine("server error: " + st.error().message());
    }
  }).detach();

  for (;;) {
    int sig = 0;
    if (::sigwait(&stop_signals, &sig) == 0 && sigismember(&stop_signals, sig) == 1) break;
  }
  server.Shutdown(std::chrono::seconds(5));
  // Replies still being freed on the side are finished before the exit.
  riduro::serverLateFree().Stop();
  // Saves cut off by the exit would leave their unfinished copies behind.
  api::RemoveUnfinishedSaves();
  Exit(0);
}
