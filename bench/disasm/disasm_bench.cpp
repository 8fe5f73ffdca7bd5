// Instructions per second of the x86-64 decoder, records alone and with
// every item's texts made, over 4 MiB of code ($QUILLMORA_DISASM_CODE, as
// bench/disasm/run.sh makes it from libc's .text; otherwise 4 MiB of this
// program's own bytes).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "quillmora/disasm/disasm.h"

using namespace quillmora;

namespace {

// Built on the first call and kept until the program exits, so the views taken of it stay valid.
// Both benchmarks call it before their timed loop, which keeps the file reading out of the
// figures.
const std::string& Code() {
  static const std::string code = [] {
    const char* path = std::getenv("QUILLMORA_DISASM_CODE");
    std::ifstream in(path != nullptr ? path : "/proc/self/exe", std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that is empty or cannot be read leaves nothing to double, and the loop below would
    // never end; one NOP byte prevents that.
    if (s.empty()) s.assign(1, '\x90');
    while (s.size() < (4u << 20)) s += s;
    // Doubling can overshoot: 3 MiB grows to 6 MiB and is cut back here. A longer input keeps its
    // first 4 MiB.
    s.resize(4u << 20);
    return s;
  }();
  return code;
}

void BM_Decode(benchmark::State& state) {
  const kit::ByteView code(reinterpret_cast<const uint8_t*>(Code().data()), Code().size());
  int64_t items = 0;
  for (auto _ : state) {
    auto out = disasm::Decode(code, disasm::Arch::X86_64, INT64_MAX);
    items += static_cast<int64_t>(out.size());
    benchmark::DoNotOptimize(out.data());
  }
  // The sum over all iterations, which kIsRate divides by the elapsed time.
  state.counters["insn/s"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(code.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_DecodeAndFormat(benchmark::State& state) {
  const kit::ByteView code(reinterpret_cast<const uint8_t*>(Code().data()), Code().size());
  int64_t items = 0;
  // Declared outside the loops so that its storage is reused between instructions.
  std::string text;
  for (auto _ : state) {
    auto out = disasm::Decode(code, disasm::Arch::X86_64, INT64_MAX);
    size_t total = 0;
    for (const disasm::Instruction& in : out) {
      text.clear();
      // Position counts from the start of code, so it indexes the view directly.
      const auto b = code.subspan(static_cast<size_t>(in.Position), static_cast<size_t>(in.Length));
      disasm::FormatOperands(text, disasm::Arch::X86_64, in, b, in.Position);
      total += text.size();
    }
    // Using the summed lengths keeps the compiler from dropping the formatting.
    benchmark::DoNotOptimize(total);
    items += static_cast<int64_t>(out.size());
  }
  state.counters["insn/s"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeAndFormat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
