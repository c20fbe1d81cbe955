// The budget of cores: claims never go beyond it, and crews hold their cores until joined.
#include "pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

namespace {

// Checks how cores are lent and given back, by fixing a budget of known size and reading idle()
// after claims, releases and joins. This guard sets the budget for one test and calls setCpus(0)
// at its end. It is declared first in each test, so the shares and crews are destroyed before the
// budget changes.
struct budget_t {
  explicit budget_t(unsigned n) { pool::setCpus(n); }
  ~budget_t() { pool::setCpus(0); }
};

TEST(Pool, ClaimsShareTheBudgetAndGiveItBack) {
  const budget_t four(4);
  EXPECT_EQ(pool::cpus(), 4u);
  pool::share_t a = pool::claim(3);
  EXPECT_EQ(a.count(), 3u);
  pool::share_t b = pool::claim(3);  // only one is left
  EXPECT_EQ(b.count(), 1u);
  EXPECT_EQ(pool::claim(1).count(), 0u);
  EXPECT_EQ(pool::idle(), 0u);
  // Keeping one of three cores gives two back, so idle goes from 0 to 2.
  a.keep(1);
  EXPECT_EQ(pool::idle(), 2u);
  {
    pool::share_t moved = std::move(b);
    // The moved-from share holds nothing, so the core goes back once, when `moved` dies: 2 becomes
    // 3.
    EXPECT_EQ(b.count(), 0u);
    EXPECT_EQ(pool::idle(), 2u);
  }
  EXPECT_EQ(pool::idle(), 3u);
  a.release();
  EXPECT_EQ(pool::idle(), 4u);
}

TEST(Pool, CrewBesideStartsOnlyWhatIsIdleAndHoldsItUntilJoined) {
  const budget_t three(3);
  std::mutex m;
  std::set<unsigned> slots;
  const auto note = [&](unsigned slot) {
    // The crew's threads call this at the same time; the set is read only after join().
    const std::lock_guard<std::mutex> lock(m);
    slots.insert(slot);
  };
  pool::share_t held = pool::claim(1);
  pool::crew_t crew;
  EXPECT_EQ(crew.beside(5, note), 2u);  // two idle cores, slots 1 and 2
  EXPECT_EQ(pool::idle(), 0u);
  pool::crew_t none;
  EXPECT_EQ(none.beside(2, note), 0u);
  crew.join();
  EXPECT_EQ(slots, (std::set<unsigned>{1, 2}));
  // `held` still has its core: 3 - 1 = 2.
  EXPECT_EQ(pool::idle(), 2u);
}

TEST(Pool, CrewAlwaysStartsAllAndHoldsWhatIsToBeHad) {
  const budget_t two(2);
  std::atomic<unsigned> ran{0};
  {
    pool::crew_t workers;
    EXPECT_EQ(workers.always(3, [&](unsigned) { ++ran; }), 3u);
    EXPECT_EQ(pool::idle(), 0u);
  }
  // The count is final only because leaving the block waits for the crew's threads.
  EXPECT_EQ(ran.load(), 3u);
  EXPECT_EQ(pool::idle(), 2u);
}

TEST(Pool, CrewWaitingStartsAllAndHoldsNoCore) {
  const budget_t two(2);
  std::atomic<unsigned> ran{0};
  {
    pool::crew_t syncers;
    EXPECT_EQ(syncers.waiting(4, [&](unsigned) { ++ran; }), 4u);
    EXPECT_EQ(pool::idle(), 2u);
    EXPECT_EQ(pool::claim(2).count(), 2u);  // the work beside them has every core
  }
  EXPECT_EQ(ran.load(), 4u);
  EXPECT_EQ(pool::idle(), 2u);
}

}  // namespace
