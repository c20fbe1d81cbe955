// The work queue: every item once, taken in order, the first failure (in item order) winning
// and nothing started after it, a stop from any thread, and threads only as the budget allows.
#include "pool/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

struct budget_t {
  explicit budget_t(unsigned n) { pool::setCpus(n); }
  ~budget_t() { pool::setCpus(0); }
};

// Later items finish first, so that order is the queue's doing.
void napFor(std::size_t item, std::size_t n) {
  std::this_thread::sleep_for(std::chrono::microseconds(50 * ((n - item) % 7)));
}

TEST(Queue, TakesEveryItemOnceInOrderWithinTheWindow) {
  const budget_t four(4);
  pool::queue_t q(3);
  ASSERT_EQ(q.size(), 4u);
  constexpr std::size_t n = 200, window = 3;
  std::vector<std::atomic<int>> did(n);
  std::vector<std::size_t> taken;          // the caller's alone
  std::atomic<std::size_t> takenSoFar{0};  // what the workers may read of it
  std::atomic<std::size_t> mostAhead{0};
  const std::size_t got = q.run(
      n,
      [&](std::size_t item, unsigned slot) {
        EXPECT_NE(slot, 0u);  // the caller only takes
        const std::size_t ahead = item - takenSoFar.load();
        for (std::size_t m = mostAhead; ahead > m && !mostAhead.compare_exchange_weak(m, ahead);) {
        }
        napFor(item, n);
        ++did[item];
        return true;
      },
      [&](std::size_t item) {
        taken.push_back(item);
        ++takenSoFar;
        return true;
      },
      window);
  EXPECT_EQ(got, n);
  ASSERT_EQ(taken.size(), n);
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_EQ(taken[k], k);
    EXPECT_EQ(did[k].load(), 1) << k;
  }
  EXPECT_LT(mostAhead.load(), window);
  // The threads stay for the next round; an empty round does nothing.
  EXPECT_EQ(q.run(0, [](std::size_t, unsigned) { return ADD_FAILURE(), true; }), 0u);
  EXPECT_EQ(q.run(
                0, [](std::size_t, unsigned) { return ADD_FAILURE(), true; },
                [](std::size_t) { return ADD_FAILURE(), true; }, 2),
            0u);
  std::atomic<std::size_t> sum{0};
  EXPECT_EQ(q.run(n, [&](std::size_t item, unsigned) { return sum += item, true; }), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

// Items 10 and 30 fail, 30 at once and 10 late: 10 is the failure, by its return or its
// exception, whichever way the round takes its results; every item before it was done and
// taken, and the items after the failure are left (those running when it came aside).
TEST(Queue, TheFirstFailureInOrderWins) {
  const budget_t four(4);
  struct row_t {
    const char* name;
    bool throwsAt10, throwsAt30, ordered;
    std::size_t expect;
    const char* thrown;  // null: returned
  };
  const row_t cases[] = {
      {"false, false", false, false, false, 10, nullptr},
      {"throw, false", true, false, false, 10, "ten"},
      {"false, throw", false, true, false, 10, nullptr},
      {"throw, throw", true, true, false, 10, "ten"},
      {"ordered: false, throw", false, true, true, 10, nullptr},
      {"ordered: throw, false", true, false, true, 10, "ten"},
  };
  for (const row_t& c : cases) {
    SCOPED_TRACE(c.name);
    pool::queue_t q(3);
    constexpr std::size_t n = 1000;
    std::vector<std::atomic<int>> did(n);
    std::atomic<std::size_t> startedAfterFailure{0};
    std::atomic<bool> failed{false};
    std::vector<std::size_t> taken;
    const pool::queue_t::work_t work = [&](std::size_t item, unsigned) {
      if (failed && item > 30) ++startedAfterFailure;
      if (item > 30) std::this_thread::sleep_for(std::chrono::microseconds(100));
      if (item == 10) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (item == 10 || item == 30) {
        failed = true;
        if (item == 10 ? c.throwsAt10 : c.throwsAt30)
          throw std::runtime_error(item == 10 ? "ten" : "thirty");
        return false;
      }
      ++did[item];
      return true;
    };
    std::size_t got = n;
    std::string thrown;
    try {
      got = c.ordered ? q.run(
                            n, work,
                            [&](std::size_t item) {
                              taken.push_back(item);
                              return true;
                            },
                            64)
                      : q.run(n, work);
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, c.thrown ? c.thrown : "");
    if (!c.thrown) {
      EXPECT_EQ(got, c.expect);
    }
    for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(did[k].load(), 1) << k;
    if (c.ordered) {
      EXPECT_EQ(taken.size(), 10u);
    }
    // Only those started while 30's failure was on its way (a first throw takes long).
    EXPECT_LT(startedAfterFailure.load(), n / 2);
  }
}

TEST(Queue, TakeThatFailsEndsTheRound) {
  const budget_t three(3);
  pool::queue_t q(2);
  std::atomic<std::size_t> most{0};
  const std::size_t got = q.run(
      100,
      [&](std::size_t item, unsigned) {
        for (std::size_t m = most; item > m && !most.compare_exchange_weak(m, item);) {
        }
        return true;
      },
      [](std::size_t item) { return item != 5; }, 4);
  EXPECT_EQ(got, 5u);
  EXPECT_LT(most.load(), 5u + 4u);
}

// A stop from an item (a sink told to stop) ends this round and every later one.
TEST(Queue, StopsFromAnyThread) {
  const budget_t four(4);
  for (const bool ordered : {false, true}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered");
    pool::queue_t q(3);
    std::atomic<std::size_t> ran{0};
    const pool::queue_t::work_t work = [&](std::size_t item, unsigned) {
      ++ran;
      if (item == 20) q.stop();
      // Those beside it may start a few more while the stop is on its way; not hundreds.
      if (item > 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return true;
    };
    const std::size_t got = ordered ? q.run(
                                          1000, work, [](std::size_t) { return true; }, 8)
                                    : q.run(1000, work);
    EXPECT_GE(got, 20u);
    EXPECT_LE(got, 40u);
    EXPECT_LE(ran.load(), 40u);
    EXPECT_TRUE(q.stopped());
    EXPECT_EQ(q.run(10, work), 0u);
  }
}

// Threads beside the caller as the budget allows: idle cores only, or all of them holding
// what there is, or all of them holding none; every item is done once all the same.
TEST(Queue, MoreThreadsThanTheBudgetHolds) {
  const budget_t two(2);
  struct row_t {
    pool::threads_t from;
    unsigned size, idleWhileHeld;
  };
  const row_t cases[] = {
      {pool::threads_t::idle, 3, 0},  // the caller holds none of its own
      {pool::threads_t::always, 9, 0},
      {pool::threads_t::waiting, 9, 2},
  };
  for (const row_t& c : cases) {
    pool::queue_t q(8, c.from);
    EXPECT_EQ(q.size(), c.size);
    EXPECT_EQ(pool::idle(), c.idleWhileHeld);
    std::mutex m;
    std::vector<int> did(500);
    EXPECT_EQ(q.run(did.size(),
                    [&](std::size_t item, unsigned slot) {
                      EXPECT_LT(slot, c.size);
                      const std::lock_guard<std::mutex> lock(m);
                      return ++did[item] == 1;
                    }),
              did.size());
    for (const int d : did) ASSERT_EQ(d, 1);
  }
  EXPECT_EQ(pool::idle(), 2u);
  // With no core to be had, the caller does every item itself, ordered or not.
  pool::share_t all = pool::claim(2);
  std::vector<std::size_t> taken;
  EXPECT_EQ(pool::run(50, 4, [](std::size_t, unsigned slot) { return slot == 0; }), 50u);
  pool::queue_t alone(4);
  EXPECT_EQ(alone.size(), 1u);
  std::vector<int> did(50);
  EXPECT_EQ(
      alone.run(did.size(), [&](std::size_t item, unsigned) { return ++did[item], item != 7; }),
      7u);
  EXPECT_EQ(did[7], 1);
  EXPECT_EQ(did[8], 0);  // nothing after the failure
  EXPECT_EQ(alone.run(
                50, [](std::size_t, unsigned slot) { return slot == 0; },
                [&](std::size_t item) {
                  taken.push_back(item);
                  return true;
                },
                2),
            50u);
  EXPECT_EQ(taken.size(), 50u);
  EXPECT_EQ(taken.back(), 49u);
}

// A round in the background goes only as far as it is allowed, and finish() waits for what
// was allowed; a stop leaves the rest.
TEST(Queue, BackgroundRoundFollowsWhatIsAllowed) {
  const budget_t three(3);
  pool::queue_t q(2);
  std::vector<std::atomic<int>> did(100);
  std::atomic<std::size_t> most{0};
  q.start(
      did.size(),
      [&](std::size_t item, unsigned slot) {
        EXPECT_NE(slot, 0u);
        for (std::size_t m = most; item > m && !most.compare_exchange_weak(m, item);) {
        }
        return ++did[item] == 1;
      },
      10);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LT(most.load(), 10u);
  q.allow(60);
  q.allow(40);  // never back
  EXPECT_EQ(q.finish(), 60u);
  for (std::size_t k = 0; k < did.size(); ++k) ASSERT_EQ(did[k].load(), k < 60 ? 1 : 0) << k;
  // Waited on a while at a time (for signals meanwhile).
  std::atomic<bool> release{false};
  q.start(
      1,
      [&](std::size_t, unsigned) {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
      },
      1);
  EXPECT_FALSE(q.doneWithin(std::chrono::milliseconds(5)));
  release = true;
  EXPECT_TRUE(q.doneWithin(std::chrono::seconds(10)));
  EXPECT_EQ(q.finish(), 1u);
  // Stopped, nothing more starts, whatever is allowed after.
  std::atomic<int> ran{0};
  q.start(
      did.size(), [&](std::size_t, unsigned) { return ++ran, true; }, 0);
  q.stop();
  q.allow(did.size());
  EXPECT_EQ(q.finish(), 0u);
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
