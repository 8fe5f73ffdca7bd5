// The diff family over large files with the page cache warm, beside peer
// tools on the same files (their output piped, never sent to /dev/null
// directly):
//
//   - "diff": two 1 GiB files that differ in 1,000 scattered bytes, beside
//     `cmp -l` piped to `wc -l`;
//   - "timestamps": 256 MiB of pseudo-random bytes with max 20000 (about a
//     third of all 32-bit values read as a plausible Unix time, so the cap
//     ends the scan early), and 256 MiB of zeros, where no reading is
//     plausible and all five are tried at every position of the file;
//     beside `od` decoding the random file as signed 32-bit integers at
//     every fourth byte, and `cat` merely reading it.
//
//   diff_bench [--dir=PATH] [--diff-mib=N] [--timestamps-mib=N] [benchmark flags]
//
// The files (in /tmp by default) are made at the start and removed at the
// end, also when the run is interrupted. Figures are bytes per second of one
// file, whether or not a scan reached its end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/files.h"
#include "quillmora/analysis/diff.h"
#include "quillmora/analysis/timestamps.h"

namespace {

constexpr int kChanges = 1000;
std::string g_dir = "/tmp";
int64_t g_diff_size = int64_t{1024} << 20;
int64_t g_ts_size = int64_t{256} << 20;

enum File { kA, kB, kRandom, kZeros, kFiles };
std::string g_path[kFiles];

// size bytes of pseudo-random words from seed (zeros for seed 0) into each
// of paths; the second path also gets `changes` bytes inverted, one in each
// of as many equal slices of the file. Each file is read once afterwards so
// that every run finds it in the page cache.
bool MakeFiles(std::vector<std::string> paths, int64_t size, uint64_t seed, int changes) {
  std::vector<std::FILE*> files;
  for (const auto& p : paths) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (f == nullptr) return false;
    files.push_back(f);
  }
  std::mt19937_64 rng(seed);
  std::vector<int64_t> at;
  const int64_t slice = changes > 0 ? size / changes : 0;
  for (int i = 0; i < changes; ++i) at.push_back(i * slice + static_cast<int64_t>(rng() % static_cast<uint64_t>(slice)));
  std::vector<uint64_t> buf(1 << 17, 0);  // 1 MiB
  const auto bytes = static_cast<int64_t>(buf.size() * sizeof(uint64_t));
  size_t next = 0;
  bool ok = true;
  for (int64_t off = 0; off < size && ok; off += bytes) {
    if (seed != 0) {
      for (auto& w : buf) w = rng();
    }
    const int64_t n = std::min(bytes, size - off);
    for (size_t i = 0; i < files.size() && ok; ++i) {
      if (i == 1) {
        auto* p = reinterpret_cast<unsigned char*>(buf.data());
        for (; next < at.size() && at[next] < off + n; ++next) p[at[next] - off] ^= 0xff;
      }
      ok = std::fwrite(buf.data(), 1, static_cast<size_t>(n), files[i]) == static_cast<size_t>(n);
    }
  }
  for (std::FILE* f : files) ok = (std::fclose(f) == 0) && ok;
  for (const auto& p : paths) ok = ok && std::system(("cat " + p + " >/dev/null").c_str()) == 0;
  return ok;
}

quillmora::document::DocumentPtr Open(benchmark::State& state, File f) {
  auto d = quillmora::document::Document::Open(g_path[f]);
  if (!d) {
    state.SkipWithError(d.error().message().c_str());
    return nullptr;
  }
  return *d;
}

void BM_Diff(benchmark::State& state) {
  auto a = Open(state, kA);
  auto b = Open(state, kB);
  if (!a || !b) return;
  for (auto _ : state) {
    auto d = quillmora::analysis::Diff(*a, *b, 0, -1);
    if (!d || d->EditBytes != kChanges) state.SkipWithError("unexpected result");
    state.counters["regions"] = d ? static_cast<double>(d->Regions.size()) : 0;
    state.counters["blocks"] = d ? static_cast<double>(d->Blocks.size()) : 0;
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * g_diff_size);
}

void Scan(benchmark::State& state, File f) {
  auto doc = Open(state, f);
  if (!doc) return;
  for (auto _ : state) {
    auto r = quillmora::analysis::ScanTimestamps(*doc, 0, -1, 20000);
    if (!r) state.SkipWithError(r.error().message().c_str());
    state.counters["hits"] = r ? static_cast<double>(r->Hits.size()) : 0;
    state.counters["last_offset"] = r && !r->Hits.empty() ? static_cast<double>(r->Hits.back().Offset) : 0;
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * g_ts_size);
}

void BM_Timestamps_Random_Max20000(benchmark::State& state) { Scan(state, kRandom); }
void BM_Timestamps_Zeros(benchmark::State& state) { Scan(state, kZeros); }

void Peer(benchmark::State& state, const std::string& cmd, int64_t size) {
  for (auto _ : state) {
    if (std::system(cmd.c_str()) == -1) state.SkipWithError("cannot run the peer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_Peer_cmp_l(benchmark::State& state) {
  Peer(state, "cmp -l " + g_path[kA] + " " + g_path[kB] + " | wc -l >/dev/null", g_diff_size);
}
void BM_Peer_od_d4(benchmark::State& state) {
  Peer(state, "od -An -v -t d4 -w4 " + g_path[kRandom] + " | wc -l >/dev/null", g_ts_size);
}
void BM_Peer_cat(benchmark::State& state) {
  Peer(state, "cat " + g_path[kRandom] + " | wc -c >/dev/null", g_ts_size);
}

#define QUILLMORA_FILE_BENCH(fn, n) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(n)

QUILLMORA_FILE_BENCH(BM_Diff, 3);
QUILLMORA_FILE_BENCH(BM_Peer_cmp_l, 3);
QUILLMORA_FILE_BENCH(BM_Timestamps_Random_Max20000, 5);
QUILLMORA_FILE_BENCH(BM_Timestamps_Zeros, 3);
QUILLMORA_FILE_BENCH(BM_Peer_od_d4, 1);
QUILLMORA_FILE_BENCH(BM_Peer_cat, 3);

}  // namespace

int main(int argc, char** argv) {
  quillmora::bench::Scratch scratch;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--dir=", 0) == 0) {
      g_dir = a.substr(6);
    } else if (a.rfind("--diff-mib=", 0) == 0) {
      g_diff_size = std::max<int64_t>(1, std::atoll(a.c_str() + 11)) << 20;
    } else if (a.rfind("--timestamps-mib=", 0) == 0) {
      g_ts_size = std::max<int64_t>(1, std::atoll(a.c_str() + 17)) << 20;
    } else {
      rest.push_back(argv[i]);
    }
  }
  const std::string stem = g_dir + "/quillmora-diff-bench-" + std::to_string(::getpid());
  const char* names[kFiles] = {".a", ".b", ".random", ".zeros"};
  for (int f = 0; f < kFiles; ++f) {
    g_path[f] = stem + names[f];
    quillmora::bench::Scratch::File(g_path[f]);
  }
  if (!MakeFiles({g_path[kA], g_path[kB]}, g_diff_size, 1000, kChanges) ||
      !MakeFiles({g_path[kRandom]}, g_ts_size, 113, 0) || !MakeFiles({g_path[kZeros]}, g_ts_size, 0, 0)) {
    std::fprintf(stderr, "cannot make the files in %s\n", g_dir.c_str());
    return 1;
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
