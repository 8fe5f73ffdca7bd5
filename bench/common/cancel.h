// Shared by the benchmarks that time how soon an engine stops once its
// client leaves: the call runs under a context of its own, cancelled from
// another thread a while into it.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "quillmora/analysis/context.h"

namespace quillmora::bench {

// Runs call() under a fresh context that is cancelled `after` into it.
// Returns the seconds from the cancellation to call()'s return; `stopped`
// is what call() returned (true when it ended on the cancellation).
template <typename Call>
double SecondsToStop(Call&& call, std::chrono::milliseconds after, bool& stopped) {
  analysis::Context ctx;
  std::chrono::steady_clock::time_point cancelled;
  std::thread leave([&] {
    std::this_thread::sleep_for(after);
    cancelled = std::chrono::steady_clock::now();
    ctx.Cancel();
  });
  {
    const analysis::Context::Scope scope(ctx);
    stopped = call(ctx);
  }
  const auto back = std::chrono::steady_clock::now();
  leave.join();
  return std::chrono::duration<double>(back - cancelled).count();
}

// Each iteration of state: call() cancelled `after` (300 ms) into it, timed
// from the cancellation to its return (a manual-time benchmark). A call that
// finished before the cancellation skips the benchmark.
template <typename Call>
void TimeStops(benchmark::State& state, Call&& call, std::chrono::milliseconds after = std::chrono::milliseconds(300)) {
  for (auto _ : state) {
    bool stopped = false;
    const double seconds = SecondsToStop(call, after, stopped);
    if (!stopped) state.SkipWithError("finished before the cancellation");
    state.SetIterationTime(seconds);
  }
}

}  // namespace quillmora::bench
