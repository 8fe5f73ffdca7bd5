/*
 * A single worker thread destroys queued callables without ever calling them, then runs a trim
 * callback once activity pauses. Callers change the shared state under one mutex and signal; Run
 * rereads that state on each pass, so a spurious wake is harmless. Pending destruction comes
 * before trimming, and trimming before exit.
 */
#include "late_free.h"

#include <malloc.h>

#include <algorithm>
#include <utility>

namespace quillmora::riduro {

LateFree::LateFree(std::chrono::milliseconds idle, std::chrono::milliseconds at_least_every,
                   std::function<void()> trim)
    : idle_(idle), at_least_every_(at_least_every), trim_(std::move(trim)), worker_([this] { Run(); }) {}

LateFree::~LateFree() { Stop(); }

void LateFree::Drop(std::move_only_function<void()> held) {
  {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      pending_.push_back(std::move(held));
      cv_.notify_one();
      return;
    }
  }
  // Runs after the lock is released, so a slow destructor, or one that calls back into this
  // object, does not block on `mu_`.
  held = nullptr;
}

void LateFree::TrimSoon() {
  std::lock_guard lk(mu_);
  if (stopping_) return;
  // Later requests keep the first time, otherwise steady activity could postpone the trim forever.
  if (!trim_wanted_) wanted_since_ = Clock::now();
  trim_wanted_ = true;
  last_activity_ = Clock::now();
  cv_.notify_one();
}

void LateFree::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    stopping_ = true;
    cv_.notify_one();
  }
  if (worker_.joinable()) worker_.join();
}

uint64_t LateFree::dropped() const {
  std::lock_guard lk(mu_);
  return dropped_;
}

uint64_t LateFree::trims() const {
  std::lock_guard lk(mu_);
  return trims_;
}

void LateFree::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (!pending_.empty()) {
      std::move_only_function<void()> held = std::move(pending_.front());
      pending_.pop_front();
      lk.unlock();
      held = nullptr;
      lk.lock();
      ++dropped_;
      if (!trim_wanted_) wanted_since_ = Clock::now();
      trim_wanted_ = true;
      last_activity_ = Clock::now();
      continue;
    }
    if (trim_wanted_) {
      const auto now = Clock::now();
      // With 1 s and 5 s, a trim wanted since 0 s with last activity at 4.5 s is due at 5 s, not
      // 5.5 s.
      const auto due = std::min(last_activity_ + idle_, wanted_since_ + at_least_every_);
      if (stopping_ || now >= due) {
        // Cleared before unlocking, so that a request arriving while `trim_` runs sets it again
        // and gets another trim.
        trim_wanted_ = false;
        lk.unlock();
        if (trim_) trim_();
        lk.lock();
        ++trims_;
        continue;
      }
      cv_.wait_until(lk, due);
      continue;
    }
    // Reached only with nothing pending and no trim wanted, so stopping loses no work.
    if (stopping_) return;
    cv_.wait(lk);
  }
}

LateFree& serverLateFree() {
  static LateFree late(std::chrono::seconds(1), std::chrono::seconds(5), [] { ::malloc_trim(0); });
  return late;
}

}  // namespace quillmora::riduro
