// The "hashes" engine over a 1 GiB file with the page cache warm, beside
// md5sum, sha1sum, sha256sum and sha512sum run one after the other on the
// same file (the cost of getting the four digests from coreutils) and
// beside `openssl dgst -sha512` alone (the slowest digest by itself, the
// floor of a single pass). The entropy profile of the same file is timed
// too, with windows a page apart and with windows one byte apart, and the
// time the digests take to stop when their client leaves.
//
//   digests_bench [--corpus=PATH] [--corpus-mib=N] [--keep-corpus] [benchmark flags]
//
// The corpus (default /tmp/quillmora-digests-bench.bin, 1024 MiB) is made
// of pseudo-random bytes, read once so the page cache is warm, and removed
// at the end (also when the run is interrupted) unless --keep-corpus is
// given. Figures are bytes per second of the file.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/corpus.h"
#include "common/files.h"
#include "quillmora/analysis/entropy.h"
#include "quillmora/analysis/hash.h"

namespace {

std::string g_path = "/tmp/quillmora-digests-bench.bin";
std::string g_out;
int64_t g_size = int64_t{1024} << 20;

using quillmora::bench::FileSize;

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

quillmora::document::DocumentPtr OpenCorpus(benchmark::State& state) {
  return quillmora::bench::OpenCorpus(state, g_path);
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
    if (std::system((cmd + " >" + g_out).c_str()) != 0) state.SkipWithError("peer failed");
  }
  Finish(state);
}

void BM_Peer_coreutils_four_sums(benchmark::State& state) {
  Peer(state, "(md5sum " + g_path + " && sha1sum " + g_path + " && sha256sum " + g_path + " && sha512sum " + g_path + ")");
}
void BM_Peer_openssl_sha512(benchmark::State& state) { Peer(state, "openssl dgst -sha512 " + g_path); }

// Windows one byte apart over the first 16 MiB: each window's histogram
// slides from the previous one's.
void BM_EntropyStep1(benchmark::State& state) {
  auto doc = OpenCorpus(state);
  if (!doc) return;
  const int64_t length = std::min<int64_t>(g_size, int64_t{16} << 20);
  for (auto _ : state) {
    auto p = quillmora::analysis::Entropy(*doc, 0, length, 4096, 1);
    if (!p) state.SkipWithError(p.error().message().c_str());
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

// A client that leaves while an 8 GiB sparse file is digested: the time
// from the cancellation to the engine's return.
void BM_HashesCancelled(benchmark::State& state) {
  const std::string path = g_path + ".sparse";
  quillmora::bench::Scratch::File(path);
  { std::ofstream(path, std::ios::binary | std::ios::trunc); }
  if (::truncate(path.c_str(), int64_t{8} << 30) != 0) {
    state.SkipWithError("cannot make the sparse file");
    return;
  }
  auto doc = quillmora::document::Document::Open(path);
  if (!doc) {
    state.SkipWithError(doc.error().message().c_str());
    return;
  }
  quillmora::bench::TimeStops(state, [&](const quillmora::analysis::Context& ctx) { return !quillmora::analysis::HashesContext(ctx, **doc, 0, -1); });
}

#define QUILLMORA_FILE_BENCH(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)

QUILLMORA_FILE_BENCH(BM_Hashes);
QUILLMORA_FILE_BENCH(BM_Peer_coreutils_four_sums);
QUILLMORA_FILE_BENCH(BM_Peer_openssl_sha512);
QUILLMORA_FILE_BENCH(BM_Entropy);
BENCHMARK(BM_HashesCancelled)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_EntropyStep1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  quillmora::bench::Scratch scratch;
  quillmora::bench::Corpus corpus{g_path, g_size, false};
  std::vector<char*> rest = quillmora::bench::TakeCorpusFlags(argc, argv, corpus);
  g_path = corpus.path;
  g_size = corpus.size;
  g_out = g_path + ".out";
  quillmora::bench::Scratch::File(g_out);
  return quillmora::bench::RunOverCorpus(rest, corpus, MakeCorpus);
}
