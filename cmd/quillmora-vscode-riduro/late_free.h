// What a large reply was written from is freed on a thread of its own, and
// freed memory is handed back to the system once the server is idle, so
// that neither stands between a reply's encoding and its first byte sent,
// and a run of large calls does not fault the same memory in again for
// each.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quillmora::riduro {

class LateFree {
 public:
  using Clock = std::chrono::steady_clock;

  // Freed memory is handed back once nothing was dropped or asked to be
  // handed back for `idle`, and at least every `at_least_every` while the
  // server stays busy. `trim` is what hands it back (malloc_trim).
  LateFree(std::chrono::milliseconds idle, std::chrono::milliseconds at_least_every,
           std::function<void()> trim);
  ~LateFree();  // Stop()
  LateFree(const LateFree&) = delete;
  LateFree& operator=(const LateFree&) = delete;

  // Destroys `held` (and what it captures) on the worker; once stopped, here
  // and now. Memory is handed back afterwards.
  void Drop(std::move_only_function<void()> held);
  // Asks for freed memory to be handed back once the server is idle.
  void TrimSoon();
  // Destroys what is still pending, hands memory back if that was asked
  // for, and ends the worker; later drops are done by their callers.
  void Stop();

  // What the worker has done (tests).
  uint64_t dropped() const;
  uint64_t trims() const;

 private:
  void Run();

  const std::chrono::milliseconds idle_;
  const std::chrono::milliseconds at_least_every_;
  const std::function<void()> trim_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> pending_;
  bool stopping_ = false;
  bool stopped_ = false;
  bool trim_wanted_ = false;
  Clock::time_point last_activity_;
  Clock::time_point wanted_since_;  // when the trim now wanted was first asked for
  uint64_t dropped_ = 0;
  uint64_t trims_ = 0;
  std::thread worker_;  // last: started once the rest is set
};

// The server's own (malloc_trim after 1 s idle, at least every 5 s).
LateFree& serverLateFree();

}  // namespace quillmora::riduro
