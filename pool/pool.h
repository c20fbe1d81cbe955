// The threads of the whole process: every worker is started here, and the CPUs the process
// may use are a budget that the pictures measured at once share. A thread that works beside
// its caller holds a core of the budget until it is joined; one that cannot have a core is
// not started, and its caller does the work alone. Stands on the standard library and
// platform/cpus only.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace pool {

// Cores in the budget: the CPUs the process may use (its affinity mask and its cgroup's CPU
// quota), at least 1. Read once.
unsigned cpus() noexcept;
// Sets the budget to n cores (0: back to cpus()); for tests and front ends that are told.
void setCpus(unsigned n) noexcept;
// Cores of the budget no thread holds now.
unsigned idle() noexcept;

// Most a thread of the pool holds of its own beside its stack: a block read ahead, a lane's
// block, a band's chunks (about 1 MiB each).
inline constexpr std::uint64_t threadBytes = std::uint64_t{2} << 20;

// Cores held out of the budget until released (at the latest when destroyed).
class share_t {
 public:
  share_t() = default;
  share_t(share_t&& o) noexcept : N(o.N) { o.N = 0; }
  share_t& operator=(share_t&& o) noexcept;
  share_t(const share_t&) = delete;
  share_t& operator=(const share_t&) = delete;
  ~share_t() { release(); }
  unsigned count() const noexcept { return N; }
  void release() noexcept;
  // Gives back all but n.
  void keep(unsigned n) noexcept;
  // Holds o's cores too.
  void add(share_t&& o) noexcept {
    N += o.N;
    o.N = 0;
  }

 private:
  friend share_t claim(unsigned) noexcept;
  explicit share_t(unsigned n) : N(n) {}
  unsigned N = 0;
};
// Up to `want` of the cores nobody holds; none when all are held. Never waits.
share_t claim(unsigned want) noexcept;

// Threads started together, each calling fn(slot) with a slot of its own, and joined together
// (at the latest when destroyed), when the cores they held go back to the budget. Threads
// that cannot be started are left out: started() says how many run, their slots first,
// first + 1, ...
class crew_t {
 public:
  crew_t() = default;
  crew_t(const crew_t&) = delete;
  crew_t& operator=(const crew_t&) = delete;
  ~crew_t() { join(); }

  // Threads beside the caller: as many as cores can be claimed, up to `want`, each holding
  // its core.
  unsigned beside(unsigned want, std::function<void(unsigned)> fn, unsigned first = 1) noexcept;
  // n threads whatever the budget holds (a batch's workers, the window's reader): each holds
  // a core while one is to be had, so that the work they start beside them fits the budget.
  unsigned always(unsigned n, std::function<void(unsigned)> fn, unsigned first = 0) noexcept;
  // A thread for each of the cores claimed already (for work set up for so many).
  unsigned on(share_t cores, std::function<void(unsigned)> fn, unsigned first = 1) noexcept;
  // n threads that wait on the disk rather than compute (syncing or removing many files):
  // they hold no core, so that they take none from the work beside them.
  unsigned waiting(unsigned n, std::function<void(unsigned)> fn, unsigned first = 0) noexcept;

  unsigned started() const noexcept { return static_cast<unsigned>(Threads.size()); }
  void join() noexcept;

 private:
  unsigned start(unsigned n, share_t held, std::function<void(unsigned)> fn,
                 unsigned first) noexcept;

  std::vector<std::thread> Threads;
  share_t Held;
};

}  // namespace pool
