#include "late_free.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillmora::riduro {
namespace {

using namespace std::chrono_literals;

// Records, when destroyed, which thread destroyed it.
struct Witness {
  std::shared_ptr<std::vector<std::thread::id>> seen;
  std::shared_ptr<std::mutex> mu;
  Witness(std::shared_ptr<std::vector<std::thread::id>> s, std::shared_ptr<std::mutex> m)
      : seen(std::move(s)), mu(std::move(m)) {}
  Witness(Witness&&) = default;
  ~Witness() {
    if (!seen) return;
    std::lock_guard lk(*mu);
    seen->push_back(std::this_thread::get_id());
  }
};

TEST(LateFree, DropsAreDoneOnTheWorkerAndNoneIsLostAtStop) {
  auto seen = std::make_shared<std::vector<std::thread::id>>();
  auto mu = std::make_shared<std::mutex>();
  std::atomic<int> trims = 0;
  // Never idle long enough to trim while running: only Stop trims.
  LateFree late(1h, 1h, [&] { ++trims; });

  // The first drop holds the worker until released, so the others are
  // still pending when Stop is called.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Gate {
    std::shared_future<void> f;
    explicit Gate(std::shared_future<void> g) : f(std::move(g)) {}
    Gate(Gate&& o) noexcept : f(std::move(o.f)) {}
    ~Gate() {
      if (f.valid()) f.wait();
    }
  };
  late.Drop([g = Gate(released)] {});
  for (int i = 0; i < 100; ++i) late.Drop([w = Witness(seen, mu)] {});
  std::thread stopper([&] { late.Stop(); });
  release.set_value();
  stopper.join();

  EXPECT_EQ(late.dropped(), 101u);
  ASSERT_EQ(seen->size(), 100u);
  for (const auto& id : *seen) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_NE(id, stopper.get_id());
  }
  // What was dropped asked for a trim, which Stop does rather than lose.
  EXPECT_EQ(trims.load(), 1);
  EXPECT_EQ(late.trims(), 1u);

  // Once stopped, a drop is done by its caller, at once.
  late.Drop([w = Witness(seen, mu)] {});
  ASSERT_EQ(seen->size(), 101u);
  EXPECT_EQ(seen->back(), std::this_thread::get_id());
  late.TrimSoon();
  late.Stop();
  EXPECT_EQ(late.trims(), 1u);
}

TEST(LateFree, TrimsOnceIdleAndNotWhileNothingWasFreed) {
  std::atomic<int> trims = 0;
  {
    LateFree late(0ms, 1h, [&] { ++trims; });
    late.TrimSoon();
    // Waits for the worker, however slow the machine: no time is judged.
    while (late.trims() == 0) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(trims.load(), 1);
  }
  EXPECT_EQ(trims.load(), 1);

  // A server that stays busy (never idle for an hour) is still trimmed.
  {
    LateFree late(1h, 0ms, [&] { ++trims; });
    late.Drop([] {});
    while (late.trims() == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(trims.load(), 2);

  // Nothing dropped, nothing asked: stopping does not trim.
  LateFree idle(0ms, 0ms, [&] { ++trims; });
  idle.Stop();
  EXPECT_EQ(trims.load(), 2);
}

}  // namespace
}  // namespace quillmora::riduro
