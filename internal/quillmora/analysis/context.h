// Cancellation of the analysis engines. An engine with the suffix Context
// tests its context between chunks and items and, once it reports
// cancellation, returns the context's error and nothing else. The short
// forms run under Background(), which is never cancelled.
#pragma once

#include <atomic>

#include "quillmora/kit/error.h"

namespace quillmora::analysis {

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // May be called from any thread; engines notice at their next test.
  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool Cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

  // "context canceled" once cancelled.
  kit::Status Err() const {
    if (Cancelled()) return kit::Fail("context canceled");
    return kit::Ok();
  }

  // The context that is never cancelled.
  static const Context& Background() {
    static const Context never;
    return never;
  }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace quillmora::analysis
