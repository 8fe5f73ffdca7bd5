// ScopeExit runs a function when it goes out of scope, however the scope is
// left: a return, an exception, or a failed test assertion that returns.
#pragma once

#include <utility>

namespace quillmora::kit {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace quillmora::kit
