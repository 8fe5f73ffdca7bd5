// A set of 50 pattern rules with 200 strings (text, wide, nocase, hex with
// wildcards, regular expressions, whole words) over a 256 MiB file with the
// page cache warm, beside one plain byte search over the same file. Text
// and hex strings share one pass over the range; each regular expression
// takes one of its own. (bench/rules/rules_server_bench.sh times a rule set
// through the server beside yara.)
//
//   rules_bench [--corpus=PATH] [--corpus-mib=N] [--keep-corpus] [benchmark flags]
//
// The corpus (default /tmp/quillmora-rules-bench.bin, 256 MiB) is the shared
// libraries of /usr/lib/x86_64-linux-gnu laid end to end and repeated, made
// by the shell and removed at the end (also when the run is interrupted)
// unless --keep-corpus is given.
// Counters: "passes", the searches the rule set asks for (a text string with
// ascii and wide counts two); "read_passes", the bytes the process read
// during one run divided by the file's size (the shared pass, plus one per
// regular expression that has not reached its cap).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/cancel.h"
#include "common/corpus.h"
#include "common/files.h"
#include "quillmora/analysis/rules.h"
#include "quillmora/analysis/search.h"

namespace {

namespace analysis = quillmora::analysis;

std::string g_path = "/tmp/quillmora-rules-bench.bin";
int64_t g_size = int64_t{256} << 20;
bool g_keep = false;

using quillmora::bench::FileSize;

bool MakeCorpus() {
  if (FileSize(g_path) == g_size) return true;
  const std::string cmd =
      "set -e; f=$(mktemp); find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' "
      "| sort | xargs cat > \"$f\"; { while :; do cat \"$f\"; done; } 2>/dev/null | head -c " +
      std::to_string(g_size) + " > '" + g_path + "'; rm -f \"$f\"";
  return std::system(cmd.c_str()) == 0 && FileSize(g_path) == g_size;
}

// Bytes this process has read through system calls so far.
int64_t ReadChars() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t v = 0;
  while (io >> key >> v) {
    if (key == "rchar:") return v;
  }
  return 0;
}

// Rule i holds four strings of different forms; most are rare in the
// corpus (as a real rule set's are), some common enough to reach the cap.
std::string RuleSet() {
  static const char* kWords[] = {"malloc", "pthread_mutex", "GLIBC_2.", "inflate", "deflate",
                                 "quillmora", "ssl_", "crc32", "zstd", "passwd"};
  std::string src;
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    const std::string w = kWords[i % 10];
    src += "rule r" + n + " : bench {\n strings:\n";
    src += "  $t = \"" + w + "_" + n + "\"" + (i % 3 == 0 ? " nocase" : "") + "\n";
    src += "  $w = \"" + w + n + "\" " + (i % 2 == 0 ? "ascii wide" : "wide nocase") + "\n";
    src += "  $h = { 7F 45 4C 46 0" + std::to_string(1 + i % 2) + " ?? 01 " +
           (i % 4 == 0 ? "00 00" : "?? 0" + std::to_string(i % 9)) + " }\n";
    src += "  $r = /" + w + "[A-Za-z]*_" + n + "[0-9]+/" + (i % 5 == 0 ? " fullword" : "") + "\n";
    src += " condition:\n  ($t or $w) and not $r or 2 of ($t, $w, $h, $r)\n}\n";
  }
  return src;
}

int Passes(const std::vector<analysis::Rule>& rules) {
  int n = 0;
  for (const auto& r : rules) {
    for (const auto& s : r.Strings) n += s.Kind == "ascii" ? int(s.ascii) + int(s.wide) : 1;
  }
  return n;
}

quillmora::document::DocumentPtr OpenCorpus(benchmark::State& state) {
  return quillmora::bench::OpenCorpus(state, g_path);
}

void BM_RuleSet(benchmark::State& state) {
  auto doc = OpenCorpus(state);
  if (!doc) return;
  auto rules = analysis::ParseRules(RuleSet());
  if (!rules) {
    state.SkipWithError(rules.error().message().c_str());
    return;
  }
  int64_t strings = 0, matched = 0, hits = 0, read = 0;
  for (const auto& r : *rules) strings += static_cast<int64_t>(r.Strings.size());
  for (auto _ : state) {
    const int64_t before = ReadChars();
    auto results = analysis::RunRules(*doc, 0, -1, *rules, 0);
    read = ReadChars() - before;
    if (!results) {
      state.SkipWithError(results.error().message().c_str());
      return;
    }
    matched = hits = 0;
    for (const auto& r : *results) {
      matched += r.Matched;
      hits += static_cast<int64_t>(r.Hits.size());
    }
    benchmark::DoNotOptimize(results);
  }
  state.counters["rules"] = static_cast<double>(rules->size());
  state.counters["strings"] = static_cast<double>(strings);
  state.counters["passes"] = Passes(*rules);
  state.counters["read_passes"] = static_cast<double>(read) / static_cast<double>(g_size);
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["hits"] = static_cast<double>(hits);
}

// The floor of one pass: a byte search for a needle that is not there.
void BM_OnePass(benchmark::State& state) {
  auto doc = OpenCorpus(state);
  if (!doc) return;
  for (auto _ : state) {
    auto hits = analysis::SearchBytes(*doc, 0, -1, quillmora::kit::AsBytes("quillmora-absent"), 0);
    if (!hits || !hits->empty()) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * g_size);
}

// How soon a run stops once its client leaves (the context cancelled 100 ms
// into it): the rule set over the corpus, and a hex string whose candidates
// at every byte of 16 MiB of one byte fail late (20,000 fixed bytes between
// wildcards, matched bit-parallel a chunk at a time, seconds of work).
void TimeToStop(benchmark::State& state, const quillmora::document::Document& doc,
                const std::vector<analysis::Rule>& rules) {
  for (auto _ : state) {
    bool stopped = false;
    const double seconds = quillmora::bench::SecondsToStop(
        [&](const analysis::Context& ctx) { return !analysis::RunRulesContext(ctx, doc, 0, -1, rules, 0); },
        std::chrono::milliseconds(100), stopped);
    if (!stopped) state.SkipWithError("finished before the cancellation");
    state.SetIterationTime(seconds);
  }
}

void BM_RuleSetCancelled(benchmark::State& state) {
  auto doc = OpenCorpus(state);
  if (!doc) return;
  auto rules = analysis::ParseRules(RuleSet());
  if (!rules) {
    state.SkipWithError(rules.error().message().c_str());
    return;
  }
  TimeToStop(state, *doc, *rules);
}

void BM_HostileHexCancelled(benchmark::State& state) {
  const std::string path = g_path + ".hostile";
  quillmora::bench::Scratch::File(path);
  {
    std::ofstream f(path, std::ios::binary);
    const std::string mib(size_t{1} << 20, 'b');
    for (int i = 0; i < 16; ++i) f << mib;
  }
  auto doc = quillmora::bench::OpenCorpus(state, path);
  if (!doc) return;
  std::string src = "rule r { strings:\n $a = { ";
  for (int i = 0; i < 20000; ++i) src += "62 ?? ";
  src += "61 }\n condition: $a }";
  auto rules = analysis::ParseRules(src);
  if (!rules) {
    state.SkipWithError(rules.error().message().c_str());
    return;
  }
  TimeToStop(state, *doc, *rules);
}

BENCHMARK(BM_OnePass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RuleSet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_RuleSetCancelled)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_HostileHexCancelled)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  quillmora::bench::Scratch scratch;
  quillmora::bench::Corpus corpus{g_path, g_size, g_keep};
  std::vector<char*> rest = quillmora::bench::TakeCorpusFlags(argc, argv, corpus);
  g_path = corpus.path;
  g_size = corpus.size;
  g_keep = corpus.keep;
  if (!MakeCorpus()) {
    std::fprintf(stderr, "cannot make the corpus %s\n", g_path.c_str());
    return 1;
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
