// Regular expressions whose automaton does not fit RE2's lazy DFA in a small
// memory budget, searched through the document search over files of 1 and 4
// MiB. Without enough room RE2 gives up on the DFA and walks the text with
// its much slower NFA, so these figures show the budget's effect.
//
//   regex_bench [benchmark flags]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "quillmora/analysis/search.h"
#include "quillmora/document/document.h"

namespace {

using quillmora::analysis::SearchRegex;
using quillmora::document::Document;

constexpr int64_t kNoCap = int64_t{1} << 50;

enum class Fill { Letters, Bytes, OnlyA };

// A file of mib MiB: pseudo-random letters a to y (so "zzqq" never occurs)
// with a blank now and then, pseudo-random bytes of every value, or only the
// letter a.
std::string MakeFile(int64_t mib, Fill fill) {
  const char* base = std::getenv("TMPDIR");
  std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                     "/quillmora-regex-bench-" + std::to_string(::getpid()) + "-" +
                     std::to_string(mib) + "-" + std::to_string(static_cast<int>(fill));
  std::string data(static_cast<size_t>(mib) << 20, 'a');
  if (fill != Fill::OnlyA) {
    uint64_t x = 88172645463325252ull;
    for (char& c : data) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const uint64_t r = x % 32;
      if (fill == Fill::Bytes) {
        c = static_cast<char>(x >> 56);
      } else {
        c = r >= 25 ? ' ' : static_cast<char>('a' + r);
      }
    }
  }
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return path;
}

void Run(benchmark::State& state, const char* pattern, Fill fill) {
  const std::string path = MakeFile(state.range(0), fill);
  auto doc = Document::Open(path);
  if (!doc) {
    state.SkipWithError(doc.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto hits = SearchRegex(**doc, 0, -1, pattern, kNoCap);
    if (!hits) state.SkipWithError(hits.error().message().c_str());
    state.counters["hits"] = hits ? static_cast<double>(hits->size()) : 0;
    benchmark::DoNotOptimize(hits);
  }
  ::unlink(path.c_str());
  state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}

void BM_BoundedAnyThenText(benchmark::State& state) { Run(state, "(?s).{0,1000}zzqq", Fill::Letters); }
void BM_BoundedAnyThenTextOverBytes(benchmark::State& state) {
  Run(state, "(?s).{0,1000}zzqq", Fill::Bytes);
}
void BM_OptionalRepeatThenRun(benchmark::State& state) { Run(state, "(?:a?){1000}a{1000}", Fill::OnlyA); }

BENCHMARK(BM_BoundedAnyThenText)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_BoundedAnyThenTextOverBytes)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_OptionalRepeatThenRun)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
