/*
 * Hands out a process-wide count of cores and starts threads against it. The budget and the number
 * held sit behind one mutex; a claim raises the held number and a share's keep lowers it, so
 * moving a share only passes its count along. The crew's four ways of starting differ in the share
 * they pass to start, which merges it into the crew's own until join.
 */
#include "pool.h"

#include <exception>
#include <mutex>

#include "platform/cpus.h"

namespace pool {

namespace {

std::mutex Mu;
unsigned Budget = 0;  // 0 until read
unsigned Held = 0;

unsigned budgetLocked() {
  if (Budget == 0) Budget = platform::availableCpus();
  return Budget;
}

}  // namespace

unsigned cpus() noexcept {
  const std::lock_guard<std::mutex> lock(Mu);
  return budgetLocked();
}

void setCpus(unsigned n) noexcept {
  const std::lock_guard<std::mutex> lock(Mu);
  Budget = n;
}

unsigned idle() noexcept {
  const std::lock_guard<std::mutex> lock(Mu);
  const unsigned all = budgetLocked();
  // After setCpus lowers the budget, Held may exceed it: 6 held of 4 gives 0 here, where plain
  // subtraction would wrap.
  return Held < all ? all - Held : 0;
}

share_t claim(unsigned want) noexcept {
  const std::lock_guard<std::mutex> lock(Mu);
  const unsigned all = budgetLocked();
  const unsigned free = Held < all ? all - Held : 0;
  const unsigned n = want < free ? want : free;
  Held += n;
  return share_t(n);
}

// The old cores go back first, or overwriting N would leave them counted in Held for good.
share_t& share_t::operator=(share_t&& o) noexcept {
  if (this != &o) {
    release();
    N = o.N;
    o.N = 0;
  }
  return *this;
}

void share_t::release() noexcept {
  keep(0);
}

void share_t::keep(unsigned n) noexcept {
  if (N <= n) return;
  const std::lock_guard<std::mutex> lock(Mu);
  Held -= N - n;
  N = n;
}

unsigned crew_t::beside(unsigned want, std::function<void(unsigned)> fn, unsigned first) noexcept {
  share_t held = claim(want);
  // Read before the move, which empties held.
  const unsigned n = held.count();
  return start(n, std::move(held), std::move(fn), first);
}

unsigned crew_t::always(unsigned n, std::function<void(unsigned)> fn, unsigned first) noexcept {
  return start(n, claim(n), std::move(fn), first);
}

unsigned crew_t::on(share_t cores, std::function<void(unsigned)> fn, unsigned first) noexcept {
  const unsigned n = cores.count();
  return start(n, std::move(cores), std::move(fn), first);
}

unsigned crew_t::waiting(unsigned n, std::function<void(unsigned)> fn, unsigned first) noexcept {
  return start(n, share_t(), std::move(fn), first);
}

unsigned crew_t::start(unsigned n, share_t held, std::function<void(unsigned)> fn,
                       unsigned first) noexcept {
  const unsigned before = started();
  try {
    // Reserving first means a failed allocation starts no thread.
    Threads.reserve(Threads.size() + n);
    for (unsigned k = 0; k < n; ++k) Threads.emplace_back(fn, first + k);
  } catch (const std::exception&) {
    // Fewer threads: their work is left to the others.
  }
  // With 4 cores held and 3 threads started, one core returns; with 2 held, both stay.
  const unsigned now = started() - before;
  // Cores for threads that did not start go back at once.
  held.keep(now);
  Held.add(std::move(held));
  return now;
}

void crew_t::join() noexcept {
  // A crew let go by one of its own threads (its last owner) leaves that one to end alone.
  for (std::thread& t : Threads)
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else if (t.joinable())
      t.join();
  Threads.clear();
  // Released only after the joins, so running threads still count against the budget.
  Held.release();
}

}  // namespace pool
