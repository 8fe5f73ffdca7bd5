#include "quillmora/document/rwlock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillmora::document {
namespace {

TEST(RWLock, ExclusiveAndSharedExcludeEachOther) {
  RWLock mu;
  ASSERT_TRUE(mu.try_lock_shared());
  ASSERT_TRUE(mu.try_lock_shared());  // readers share
  EXPECT_FALSE(mu.try_lock());
  mu.unlock_shared();
  mu.unlock_shared();
  ASSERT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock_shared());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  // Works with the standard lock guards.
  {
    std::shared_lock a(mu);
    std::shared_lock b(mu);
  }
  { std::unique_lock c(mu); }
}

// A writer waiting behind a reader must hold back new readers: otherwise a
// stream of overlapping chunk walks keeps an edit out for ever.
TEST(RWLock, WaitingWriterHoldsBackNewReaders) {
  RWLock mu;
  mu.lock_shared();  // the walk in progress

  std::atomic<int> step{0};
  std::vector<char> order;
  std::mutex order_mu;
  auto note = [&](char who) {
    std::lock_guard g(order_mu);
    order.push_back(who);
  };
  std::thread writer([&] {
    mu.lock();
    note('w');
    mu.unlock();
  });

  // Once the writer waits, a new reader is refused. The loop ends as soon as
  // that happens; a reader-preferring lock would never refuse.
  bool held_back = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    if (!mu.try_lock_shared()) {
      held_back = true;
      break;
    }
    mu.unlock_shared();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(held_back) << "a new reader got in past a waiting writer";

  std::thread reader([&] {
    step = 1;
    mu.lock_shared();
    note('r');
    mu.unlock_shared();
  });
  while (step.load() == 0) std::this_thread::yield();
  mu.unlock_shared();  // the walk ends: the writer goes first
  writer.join();
  reader.join();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], 'w');
  EXPECT_EQ(order[1], 'r');
}

}  // namespace
}  // namespace quillmora::document
