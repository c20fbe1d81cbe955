// One way to spread numbered work over threads: items 0, 1, ... are taken in order by the
// caller and by threads of the pool kept for the queue's life, so work that comes in many
// rounds (a picture's blocks) starts its threads once. The first failure wins: the item
// (lowest in order) that fails, by returning false or by an exception, ends the round; the
// items after it that have not started never start, and the caller gets that failure.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "pool/pool.h"

namespace pool {

// Where a queue's threads come from (crew_t's beside, always and waiting).
enum class threads_t {
  idle,     // only on cores nobody holds, each holding its core
  always,   // all of them, each holding a core while one is to be had
  waiting,  // all of them, holding no core: work that waits on the disk
};

class queue_t {
 public:
  // Item `item` done on the thread of `slot` (0 is the caller's, below size()); false fails it.
  using work_t = std::function<bool(std::size_t item, unsigned slot)>;
  // The item done, handed on by the caller in order; false fails it.
  using take_t = std::function<bool(std::size_t item)>;

  // Up to `beside` threads beside the caller, had as `from` says; none: the caller does all.
  explicit queue_t(unsigned beside, threads_t from = threads_t::idle) noexcept;
  queue_t(const queue_t&) = delete;
  queue_t& operator=(const queue_t&) = delete;
  ~queue_t();

  // Threads that take items, the caller's included.
  unsigned size() const noexcept { return Crew.started() + 1; }

  // Does items [0, n) on up to `slots` threads (0: all), the caller's among them, and returns
  // when none runs: the first item that failed or did not start, n when all were done. The
  // failing item's exception, if it threw, is thrown here instead.
  std::size_t run(std::size_t n, const work_t& work, unsigned slots = 0);
  // The same with the work on the threads beside the caller and take(item) on the caller, in
  // item order, for every item done before the first failure; items are done at most `window`
  // ahead of the one taken. Without threads beside it, the caller does each item and takes it.
  std::size_t run(std::size_t n, const work_t& work, const take_t& take, std::size_t window);

  // A round in the background, on the threads beside the caller only (none: nothing is done):
  // items below `allowed` may start, and allow() lets later ones; finish() waits for the
  // items allowed and ends the round, answering as run() does. Work that follows something
  // else (faulting pages in ahead of rows, syncing files as they are written).
  void start(std::size_t n, work_t work, std::size_t allowed);
  void allow(std::size_t allowed) noexcept;
  std::size_t finish();
  // Whether the items allowed are done (or a stop or failure ended the round), waiting at most
  // `wait` for them: for a caller that must look up now and then (for a signal).
  bool doneWithin(std::chrono::milliseconds wait);

  // From any thread: no item starts after this, in this round or a later one.
  void stop() noexcept;
  bool stopped() const noexcept;

 private:
  void serve(unsigned slot) noexcept;
  // Takes and does items while there are any for `slot`; called and returning with lock held.
  void doItems(std::unique_lock<std::mutex>& lock, unsigned slot);
  bool mayStart(unsigned slot) const;
  bool backgroundDone() const;
  void failed(std::size_t item, std::exception_ptr e);
  // Waits for the items running and ends the round, throwing the failing item's exception.
  void finishRound(std::unique_lock<std::mutex>& lock);

  mutable std::mutex Mu;
  std::condition_variable Changed;
  const work_t* Work = nullptr;  // the round's, null between rounds
  work_t Owned;                  // a background round's
  std::size_t N = 0, Next = 0, Failed = 0, Allowed = 0;
  unsigned Slots = 0, Busy = 0;
  // An ordered round: items done and not yet taken, by item % window.
  std::size_t Window = 0, Taken = 0;
  std::vector<char> Done;
  std::exception_ptr Error;
  bool Stop = false, Quit = false;
  crew_t Crew;
};

// One round of work over n items on up to `beside` threads beside the caller.
inline std::size_t run(std::size_t n, unsigned beside, const queue_t::work_t& work,
                       threads_t from = threads_t::idle) {
  queue_t q(n > 1 ? static_cast<unsigned>(std::min<std::size_t>(beside, n - 1)) : 0, from);
  return q.run(n, work);
}

}  // namespace pool
