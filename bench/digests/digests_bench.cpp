// The "hashes" engine over a 1 GiB file with the page cache warm, beside
// md5sum, sha1sum, sha256sum and sha512sum run one after the other on the
// same file (the cost of getting the four digests from coreutils) and
// beside `openssl dgst -sha512` alone (the slowest digest by itself, the
// floor of a single pass). The entropy profile of the same file is timed
// too.
//
//   digests_bench [--corpus=PATH] [--corpus-mib=N] [--keep-corpus] [benchmark flags]
//
// The corpus (default /tmp/quillmora-digests-bench.bin, 1024 MiB) is made
// of pseudo-random bytes, read once so the page cache is warm, and removed
// at the end (also when the run is interrupted) unless --keep-corpus is
// given. Figures are bytes per second of the file.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quillmora/analysis/entropy.h"
#include "quillmora/analysis/hash.h"

namespace {

std::string g_path = "/tmp/quillmora-digests-bench.bin";
int64_t g_size = int64_t{1024} << 20;
bool g_keep = false;
// The same paths for the signal handler (async-signal-safe calls only).
char g_path_c[512];
char g_out_c[520];

void RemoveFiles() {
  if (!g_keep) ::unlink(g_path_c);
  ::unlink(g_out_c);
}

extern "C" void RemoveAndExit(int sig) {
  RemoveFiles();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool MakeCorpus() {
  if (FileSize(g_path) == g_size) return true;
  std::mt19937_64 rng(20261226);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
  for (int64_t left = g_size; left > 0;) {
    for (auto& w : block) w = rng();
    const int64_t n = std::min<int64_t>(left, static_cast<int64_t>(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
  return static_cast<bool>(out);
}

void WarmCache() {
  std::FILE* f = std::fopen(g_path.c_str(), "rb");
  if (f == nullptr) return;
  std::vector<char> buf(1 << 20);
  while (std::fread(buf.data(), 1, buf.size(), f) > 0) {
  }
  std::fclose(f);
}

quillmora::document::DocumentPtr OpenCorpus(benchmark::State& state) {
  auto doc = quillmora::document::Document::Open(g_path);
  if (!doc) {
    state.SkipWithError(doc.error().message().c_str());
    return nullptr;
  }
  return *doc;
}

void Finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * g_size);
}

void BM_Hashes(benchmark::State& state) {
  auto doc = OpenCorpus(state);
  if (!doc) return;
  for (auto _ : state) {
    auto d = quillmora::analysis::Hashes(*doc, 0, -1);
    if (!d || d->Length != g_size) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(d);
  }
  Finish(state);
}

void BM_Entropy(benchmark::State& state) {
  auto doc = OpenCorpus(state);
  if (!doc) return;
  for (auto _ : state) {
    auto p = quillmora::analysis::Entropy(*doc, 0, -1, 4096, 4096);
    if (!p) state.SkipWithError(p.error().message().c_str());
    benchmark::DoNotOptimize(p);
  }
  Finish(state);
}

// A peer command on the corpus, its output to a file.
void Peer(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) {
    if (std::system((cmd + " >" + g_out_c).c_str()) != 0) state.SkipWithError("peer failed");
  }
  Finish(state);
}

void BM_Peer_coreutils_four_sums(benchmark::State& state) {
  Peer(state, "(md5sum " + g_path + " && sha1sum " + g_path + " && sha256sum " + g_path + " && sha512sum " + g_path + ")");
}
void BM_Peer_openssl_sha512(benchmark::State& state) { Peer(state, "openssl dgst -sha512 " + g_path); }

#define QUILLMORA_FILE_BENCH(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)

QUILLMORA_FILE_BENCH(BM_Hashes);
QUILLMORA_FILE_BENCH(BM_Peer_coreutils_four_sums);
QUILLMORA_FILE_BENCH(BM_Peer_openssl_sha512);
QUILLMORA_FILE_BENCH(BM_Entropy);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--corpus=", 0) == 0) {
      g_path = a.substr(9);
    } else if (a == "--keep-corpus") {
      g_keep = true;
    } else if (a.rfind("--corpus-mib=", 0) == 0) {
      g_size = std::max<int64_t>(1, std::atoll(a.c_str() + 13)) << 20;
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::snprintf(g_path_c, sizeof g_path_c, "%s", g_path.c_str());
  std::snprintf(g_out_c, sizeof g_out_c, "%s.out", g_path.c_str());
  // A 1 GiB file must not outlive an interrupted run.
  std::signal(SIGINT, RemoveAndExit);
  std::signal(SIGTERM, RemoveAndExit);
  if (!MakeCorpus()) {
    std::fprintf(stderr, "cannot make the corpus %s\n", g_path.c_str());
    RemoveFiles();
    return 1;
  }
  WarmCache();
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  RemoveFiles();
  return 0;
}
