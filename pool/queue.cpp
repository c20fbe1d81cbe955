/*
 * Runs numbered items one round at a time. A round is published by filling the shared fields under
 * Mu and waking the crew through Changed; each thread claims the next number under the lock, works
 * unlocked and reports back under the lock. The caller works as slot 0 in a plain round, only
 * takes results in an ordered one and only waits in a background one. A round published this way
 * closes in finishRound, which clears Work so that workers sleep until the next.
 */
#include "pool/queue.h"

#include <algorithm>

namespace pool {

queue_t::queue_t(unsigned beside, threads_t from) noexcept {
  const auto fn = [this](unsigned slot) { serve(slot); };
  switch (from) {
    case threads_t::idle:
      Crew.beside(beside, fn);
      break;
    case threads_t::always:
      Crew.always(beside, fn, 1);
      break;
    case threads_t::waiting:
      Crew.waiting(beside, fn, 1);
      break;
  }
}

// Quit is read only in serve's wait, so a worker inside doItems goes on while mayStart lets it,
// and join waits for that.
queue_t::~queue_t() {
  {
    const std::lock_guard<std::mutex> lock(Mu);
    Quit = true;
  }
  Changed.notify_all();
  Crew.join();
}

void queue_t::stop() noexcept {
  {
    const std::lock_guard<std::mutex> lock(Mu);
    Stop = true;
  }
  Changed.notify_all();
}

bool queue_t::stopped() const noexcept {
  const std::lock_guard<std::mutex> lock(Mu);
  return Stop;
}

bool queue_t::mayStart(unsigned slot) const {
  // In an ordered round the caller only takes.
  if (Work == nullptr || Stop || slot >= Slots || Next >= N || (Window != 0 && slot == 0))
    return false;
  // The window keeps marks in Done apart: with Window 4 and Taken 3, items 3 to 6 may start, using
  // marks 3, 0, 1 and 2.
  return Next < Allowed && (Window == 0 || Next < Taken + Window);
}

// Items already claimed still finish, so failures can come out of order: if 5 fails and then 3, 3
// replaces it, exception included; the other way round, 5 is ignored.
void queue_t::failed(std::size_t item, std::exception_ptr e) {
  if (item < Failed) {
    Failed = item;
    Error = std::move(e);
  }
  N = std::min(N, Next);  // nothing after it starts
}

void queue_t::doItems(std::unique_lock<std::mutex>& lock, unsigned slot) {
  while (mayStart(slot)) {
    const std::size_t item = Next++;
    ++Busy;
    const work_t& work = *Work;
    lock.unlock();
    bool ok = false;
    std::exception_ptr e;
    try {
      ok = work(item, slot);
    } catch (...) {
      e = std::current_exception();
    }
    lock.lock();
    --Busy;
    if (!ok)
      failed(item, std::move(e));
    else if (Window != 0)
      Done[item % Window] = 1;
    // In an ordered round each finished item may be the one the caller awaits; in a plain one only
    // the last running item matters.
    if (!ok || Window != 0 || Busy == 0) Changed.notify_all();
  }
}

void queue_t::serve(unsigned slot) noexcept {
  std::unique_lock<std::mutex> lock(Mu);
  for (;;) {
    Changed.wait(lock, [&] { return Quit || mayStart(slot); });
    if (Quit) return;
    doItems(lock, slot);
  }
}

void queue_t::finishRound(std::unique_lock<std::mutex>& lock) {
  Changed.wait(lock, [&] { return Busy == 0; });
  Work = nullptr;
  Window = 0;
  Allowed = 0;
  // The round is cleared and the lock released before the rethrow, so the queue can take another
  // round after an exception.
  const std::exception_ptr e = std::move(Error);
  Error = nullptr;
  lock.unlock();
  if (e) std::rethrow_exception(e);
}

std::size_t queue_t::run(std::size_t n, const work_t& work, unsigned slots) {
  std::unique_lock<std::mutex> lock(Mu);
  Work = &work;
  N = n;
  Next = 0;
  Failed = Allowed = n;
  Window = 0;
  Slots = slots == 0 ? size() : std::min(slots, size());
  if (Slots > 1 && n > 1) Changed.notify_all();
  doItems(lock, 0);
  Changed.wait(lock, [&] { return Busy == 0; });
  // With 10 items, 4 failing after 7 were claimed gives 4; a stop at that point without a failure
  // gives 7.
  const std::size_t done = std::min(Failed, Next);
  finishRound(lock);
  return done;
}

std::size_t queue_t::run(std::size_t n, const work_t& work, const take_t& take,
                         std::size_t window) {
  if (size() == 1) {
    for (std::size_t item = 0; item < n; ++item)
      if (stopped() || !work(item, 0) || !take(item)) return item;
    return n;
  }
  std::unique_lock<std::mutex> lock(Mu);
  Window = std::max<std::size_t>(window, 1);
  Done.assign(Window, 0);
  Work = &work;
  N = n;
  Next = Taken = 0;
  Failed = Allowed = n;
  Slots = size();
  Changed.notify_all();
  for (;;) {
    // A failed item gets no mark in Done, hence the test against Failed; the last case covers a
    // stop that left the awaited item unclaimed.
    Changed.wait(lock, [&] {
      return Taken >= N || Done[Taken % Window] || Taken == Failed ||
             (Taken >= Next && (Stop || Next >= N));
    });
    if (Taken >= N || !Done[Taken % Window]) break;
    // Cleared before Taken moves on, since that step lets the item one window later start and use
    // the same mark.
    Done[Taken % Window] = 0;
    const std::size_t item = Taken;
    lock.unlock();
    bool ok = false;
    std::exception_ptr e;
    try {
      ok = take(item);
    } catch (...) {
      e = std::current_exception();
    }
    lock.lock();
    ++Taken;
    if (!ok) {
      failed(item, std::move(e));
      break;
    }
    Changed.notify_all();
  }
  N = std::min(N, Next);  // the caller takes no more: nothing else starts
  Changed.wait(lock, [&] { return Busy == 0; });
  // Taken has already passed an item whose take failed: for item 4 this is min(4, 5) = 4.
  const std::size_t done = std::min(Failed, Taken);
  finishRound(lock);
  return done;
}

// The round outlives this call, so the queue keeps the work itself, where run() only points at its
// caller's.
void queue_t::start(std::size_t n, work_t work, std::size_t allowed) {
  std::unique_lock<std::mutex> lock(Mu);
  Owned = std::move(work);
  Work = &Owned;
  N = n;
  Next = 0;
  Failed = n;
  Allowed = allowed;
  Window = 0;
  Slots = size();  // the caller's slot 0 takes none
  Changed.notify_all();
}

void queue_t::allow(std::size_t allowed) noexcept {
  {
    const std::lock_guard<std::mutex> lock(Mu);
    if (allowed <= Allowed) return;
    Allowed = allowed;
  }
  Changed.notify_all();
}

bool queue_t::backgroundDone() const {
  // Without workers nothing would ever be claimed, so the round counts as done at once and
  // finish() returns 0.
  return Busy == 0 && (Stop || Crew.started() == 0 || Next >= std::min(N, Allowed));
}

bool queue_t::doneWithin(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(Mu);
  return Work == nullptr || Changed.wait_for(lock, wait, [&] { return backgroundDone(); });
}

std::size_t queue_t::finish() {
  std::unique_lock<std::mutex> lock(Mu);
  if (Work == nullptr) return 0;
  Changed.wait(lock, [&] { return backgroundDone(); });
  const std::size_t done = std::min(Failed, Next);
  N = Next;
  finishRound(lock);
  Owned = nullptr;
  return done;
}

}  // namespace pool
