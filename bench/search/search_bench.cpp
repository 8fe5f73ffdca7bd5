// Search and string extraction over a 1 GiB file with the page cache warm,
// beside grep and strings timed on the same file.
//
//   search_bench [--corpus=PATH] [--corpus-mib=N] [--keep-corpus] [benchmark flags]
//
// The corpus (default /tmp/quillmora-search-bench.bin, 1024 MiB) is made
// from the executables of /usr/bin laid end to end, read once so the page
// cache is warm, and removed at the end (also when the run is interrupted)
// unless --keep-corpus is given, in which case a later run reuses it.
// Figures are bytes per second of the file.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/corpus.h"
#include "common/files.h"
#include "quillmora/analysis/search.h"
#include "quillmora/analysis/strings.h"

namespace {

using quillmora::analysis::ExtractStrings;
using quillmora::analysis::SearchBytes;
using quillmora::analysis::SearchRegex;

std::string g_path = "/tmp/quillmora-search-bench.bin";
int64_t g_size = int64_t{1024} << 20;
std::string g_out;

constexpr const char* kAbsent = "quillmora-absent-needle";
// The first pattern consumes ASCII only and reads the raw bytes; the second
// (a negated class also takes stray bytes) is searched through the view in
// which each stray byte reads U+FFFD.
constexpr const char* kPattern = "https?://[a-z0-9.]+";
constexpr const char* kViewPattern = "https?://[^\\s]+";
constexpr int64_t kNoCap = int64_t{1} << 50;

using quillmora::bench::FileSize;

bool MakeCorpus() {
  if (FileSize(g_path) == g_size) return true;
  std::vector<std::string> names;
  if (DIR* d = ::opendir("/usr/bin")) {
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string seed;
  for (const auto& n : names) {
    if (seed.size() >= (64u << 20)) break;
    std::string p = "/usr/bin/" + n;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.compare(0, 4, "\x7f" "ELF") == 0) seed += bytes;
  }
  if (seed.empty()) return false;
  std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
  int64_t left = g_size;
  while (left > 0) {
    int64_t n = std::min<int64_t>(left, static_cast<int64_t>(seed.size()));
    out.write(seed.data(), n);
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

void BM_SearchBytesAbsent(benchmark::State& state) {
  auto doc = OpenCorpus(state);
  if (!doc) return;
  for (auto _ : state) {
    auto hits = SearchBytes(*doc, 0, -1, quillmora::kit::AsBytes(kAbsent), 0);
    if (!hits || !hits->empty()) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(hits);
  }
  Finish(state);
}

void BM_SearchRegex(benchmark::State& state) {
  auto doc = OpenCorpus(state);
  if (!doc) return;
  for (auto _ : state) {
    auto hits = SearchRegex(*doc, 0, -1, kPattern, kNoCap);
    if (!hits) state.SkipWithError(hits.error().message().c_str());
    state.counters["hits"] = hits ? static_cast<double>(hits->size()) : 0;
    benchmark::DoNotOptimize(hits);
  }
  Finish(state);
}

void BM_SearchRegexView(benchmark::State& state) {
  auto doc = OpenCorpus(state);
  if (!doc) return;
  for (auto _ : state) {
    auto hits = SearchRegex(*doc, 0, -1, kViewPattern, kNoCap);
    if (!hits) state.SkipWithError(hits.error().message().c_str());
    state.counters["hits"] = hits ? static_cast<double>(hits->size()) : 0;
    benchmark::DoNotOptimize(hits);
  }
  Finish(state);
}

void BM_ExtractStringsASCII(benchmark::State& state) {
  auto doc = OpenCorpus(state);
  if (!doc) return;
  for (auto _ : state) {
    auto items = ExtractStrings(*doc, 0, -1, 4, {"ascii"}, kNoCap);
    if (!items) state.SkipWithError(items.error().message().c_str());
    state.counters["items"] = items ? static_cast<double>(items->size()) : 0;
    benchmark::DoNotOptimize(items);
  }
  Finish(state);
}

// A peer tool on the same file. Its output goes to a file: grep stops at the
// first match when it sees its output is /dev/null.
void Peer(benchmark::State& state, std::string cmd) {
  cmd += " >" + g_out;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) == -1) state.SkipWithError("cannot run peer");
  }
  Finish(state);
}

void BM_Peer_grep_F(benchmark::State& state) {
  Peer(state, std::string("grep -c -F -a '") + kAbsent + "' " + g_path);
}
void BM_Peer_grep_P(benchmark::State& state) {
  Peer(state, std::string("grep -c -P -a '") + kPattern + "' " + g_path);
}
void BM_Peer_grep_P_view(benchmark::State& state) {
  Peer(state, std::string("grep -c -P -a '") + kViewPattern + "' " + g_path);
}
void BM_Peer_strings_a(benchmark::State& state) {
  Peer(state, "strings -a " + g_path);
}

#define QUILLMORA_FILE_BENCH(fn) \
  BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)

QUILLMORA_FILE_BENCH(BM_SearchBytesAbsent);
QUILLMORA_FILE_BENCH(BM_Peer_grep_F);
QUILLMORA_FILE_BENCH(BM_SearchRegex);
QUILLMORA_FILE_BENCH(BM_Peer_grep_P);
QUILLMORA_FILE_BENCH(BM_SearchRegexView);
QUILLMORA_FILE_BENCH(BM_Peer_grep_P_view);
QUILLMORA_FILE_BENCH(BM_ExtractStringsASCII);
QUILLMORA_FILE_BENCH(BM_Peer_strings_a);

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
