// Shared by the benchmarks that make files for their run: the files and
// directories to remove at the end, also when SIGINT or SIGTERM interrupts
// the run (a 1 GiB corpus must not outlive it), and small file helpers.
//
//   quillmora::bench::Scratch scratch;  // first thing in main
//   Scratch::File(path);                // removed at exit or on a signal
//   Scratch::Tree(dir);                 // the directory and all below it
#pragma once

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace quillmora::bench {

// The size of a file, or -1 when it cannot be stat'ed.
inline int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Reads the file once so that timed runs find it in the page cache.
inline void WarmCache(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return;
  std::vector<char> buf(1 << 20);
  while (std::fread(buf.data(), 1, buf.size(), f) > 0) {
  }
  std::fclose(f);
}

// The paths registered so far, removed by the destructor and by the signal
// handler. The handler may run at any time, so the paths sit in fixed
// storage and are removed with async-signal-safe calls only (a tree by
// fork and execve of rm -r). One Scratch per program, made before the
// first path is registered.
class Scratch {
 public:
  Scratch() {
    std::signal(SIGINT, &Scratch::OnSignal);
    std::signal(SIGTERM, &Scratch::OnSignal);
  }
  ~Scratch() { RemoveAll(); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // A file to remove (unlink). Registering a path twice removes it once.
  static bool File(const std::string& path) { return Add(path, false); }
  // A directory to remove with everything below it.
  static bool Tree(const std::string& path) { return Add(path, true); }

  // Removes every registered path now (later registrations start afresh).
  static void RemoveAll() {
    for (int i = 0; i < count_; ++i) Remove(slots_[i]);
    count_ = 0;
  }

 private:
  struct Slot {
    char path[512];
    bool tree;
  };

  static bool Add(const std::string& path, bool tree) {
    if (path.size() >= sizeof(Slot::path)) return false;
    for (int i = 0; i < count_; ++i) {
      if (path == slots_[i].path && tree == slots_[i].tree) return true;
    }
    if (count_ == kSlots) return false;
    Slot& s = slots_[count_];
    std::snprintf(s.path, sizeof s.path, "%s", path.c_str());
    s.tree = tree;
    count_ = count_ + 1;  // only now does the handler see the slot
    return true;
  }

  static void Remove(const Slot& s) {
    if (!s.tree) {
      ::unlink(s.path);
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      char rm[] = "/bin/rm", flags[] = "-rf", dashes[] = "--";
      char* argv[] = {rm, flags, dashes, const_cast<char*>(s.path), nullptr};
      char* envp[] = {nullptr};
      ::execve(rm, argv, envp);
      ::_exit(127);
    }
    if (pid > 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  static void OnSignal(int sig) {
    RemoveAll();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }

  static constexpr int kSlots = 32;
  static inline Slot slots_[kSlots];
  static inline volatile std::sig_atomic_t count_ = 0;
};

// The directory of --dir=PATH (fallback when the flag is absent); the other
// arguments (argv[0] first) are put in rest for the benchmark library.
inline std::string TakeDirFlag(int argc, char** argv, std::vector<char*>& rest, std::string fallback = "/tmp") {
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--dir=", 0) == 0) {
      fallback = a.substr(6);
    } else {
      rest.push_back(argv[i]);
    }
  }
  return fallback;
}

// Runs the registered benchmarks with the arguments left for the library,
// the machine's load printed before and after: on a shared machine the
// figures mean little without it.
inline int RunWithLoad(std::vector<char*>& args) {
  std::fflush(stdout);
  (void)std::system("uptime");
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  (void)std::system("uptime");
  return 0;
}

}  // namespace quillmora::bench
