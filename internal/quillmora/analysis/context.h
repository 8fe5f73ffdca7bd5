// Cancellation of the analysis engines. An engine with the suffix Context
// tests its context between chunks and items and, once it reports
// cancellation, returns the context's error and nothing else. The short
// forms run under Background().
//
// Background() is the context of the call the current thread is running:
// the one that is never cancelled, unless the caller (the server, for one
// request) installed a context of its own with Context::Scope. So every
// engine reached through its short form stops when its request is
// cancelled (its client went away, or the server shuts down), without the
// tool that called it knowing about contexts.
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

  // The context installed on this thread by the innermost live Scope, or
  // the one that is never cancelled.
  static const Context& Background() {
    const Context* c = current();
    return c != nullptr ? *c : never();
  }

  // Installs ctx as this thread's Background() for the scope's life. The
  // context must outlive the scope.
  class Scope {
   public:
    explicit Scope(const Context& ctx) : previous_(current()) { current() = &ctx; }
    ~Scope() { current() = previous_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const Context* previous_;
  };

 private:
  static const Context*& current() {
    thread_local const Context* c = nullptr;
    return c;
  }
  static const Context& never() {
    static const Context n;
    return n;
  }

  std::atomic<bool> cancelled_{false};
};

}  // namespace quillmora::analysis
