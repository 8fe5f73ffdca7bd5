// The overview report over a real-world-like file: the shared libraries of
// this machine (/usr/lib/x86_64-linux-gnu, sorted by name) concatenated up
// to 1 GiB, with the page cache warm. Its floor is the digests of the whole
// file, so sha512sum of the same file (output to a pipe) runs beside it.
//
//   overview_bench [--corpus=PATH] [--corpus-mib=N] [--keep-corpus] [benchmark flags]
//
// The corpus defaults to /tmp/quillmora-overview-bench.bin, 1024 MiB, and is
// removed at the end (also when the run is interrupted) unless
// --keep-corpus is given.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/corpus.h"
#include "common/files.h"
#include "quillmora/analysis/hash.h"
#include "quillmora/analysis/overview.h"

namespace {

quillmora::bench::Corpus g_corpus;

using quillmora::bench::FileSize;

// Shared libraries end to end, the list repeated until the size is reached.
bool MakeCorpus(const std::string& path, int64_t size) {
  const std::string dir = "/usr/lib/x86_64-linux-gnu";
  std::vector<std::string> libs;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      struct stat st;
      const std::string p = dir + "/" + n;
      if (n.find(".so") != std::string::npos && ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        libs.push_back(p);
      }
    }
    ::closedir(d);
  }
  std::sort(libs.begin(), libs.end());
  if (libs.empty()) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  int64_t have = 0;
  while (have < size) {
    for (const auto& p : libs) {
      std::ifstream in(p, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const int64_t take = std::min<int64_t>(static_cast<int64_t>(bytes.size()), size - have);
      out.write(bytes.data(), take);
      have += take;
      if (have >= size) break;
    }
  }
  return static_cast<bool>(out);
}

void BM_Overview(benchmark::State& state) {
  auto doc = quillmora::bench::OpenCorpus(state, g_corpus.path);
  if (!doc) return;
  for (auto _ : state) {
    auto r = quillmora::analysis::Overview(*doc);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->Hashes.SHA512);
    state.counters["strings"] = static_cast<double>(r->StringsTotal);
    state.counters["carved"] = static_cast<double>(r->CarveTotal);
  }
  state.SetBytesProcessed(state.iterations() * doc->Size());
}

// The report's own floor: the five digests of the whole file alone.
void BM_Hashes(benchmark::State& state) {
  auto doc = quillmora::bench::OpenCorpus(state, g_corpus.path);
  if (!doc) return;
  for (auto _ : state) {
    auto d = quillmora::analysis::Hashes(*doc, 0, -1);
    if (!d) {
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(d->SHA512);
  }
  state.SetBytesProcessed(state.iterations() * doc->Size());
}

// The peer: GNU coreutils' sha512sum, its output read through a pipe.
void BM_Sha512sum(benchmark::State& state) {
  const std::string cmd = "sha512sum " + g_corpus.path;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("cannot run sha512sum");
      return;
    }
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, p) > 0) {
    }
    if (::pclose(p) != 0) {
      state.SkipWithError("sha512sum failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * FileSize(g_corpus.path));
}

BENCHMARK(BM_Overview)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Hashes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Sha512sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  quillmora::bench::Scratch scratch;
  g_corpus.path = "/tmp/quillmora-overview-bench.bin";
  g_corpus.size = int64_t{1024} << 20;
  std::vector<char*> rest = quillmora::bench::TakeCorpusFlags(argc, argv, g_corpus);
  if (FileSize(g_corpus.path) != g_corpus.size && !MakeCorpus(g_corpus.path, g_corpus.size)) {
    std::fprintf(stderr, "cannot make the corpus %s\n", g_corpus.path.c_str());
    return 1;
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
