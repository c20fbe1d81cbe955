#include "engine/scheduler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <system_error>

#include "balance/accumulate.h"
#include "decode/compose.h"
#include "decode/decode.h"
#include "engine/budget.h"
#include "engine/filelist.h"
#include "engine/pictureconsumers.h"
#include "pool/pool.h"
#include "pool/queue.h"

namespace balancetool {

namespace {

// What a record says of a picture whose header was read: the size measured, the rectangle's
// where a crop lies within it, and the format.
pictureInfo_t pictureOf(const decode::header_t& h, const std::optional<cropAsked_t>& crop) {
  const decode::header_t cut = cutTo(h, crop);
  return pictureInfo_t{cut.width, cut.height, formatWord(h.formatName)};
}

record_t measureRead(const listEntry_t& entry, std::unique_ptr<decode::decoder_t> decoder,
                     decode::problem_t why, const job_t& job, unsigned threads, consumer_t* also,
                     const std::atomic<bool>* stop, fileDigest_t* digest) noexcept;

}  // namespace

record_t measureFile(const listEntry_t& entry, std::unique_ptr<decode::decoder_t> decoder,
                     decode::problem_t why, const job_t& job, unsigned threads, consumer_t* also,
                     const std::atomic<bool>* stop, fileDigest_t* digest) noexcept {
  std::optional<fileDigest_t> ownDigest;
  if (job.hash && !digest && !decoder && !why) {
    try {
      digest = &ownDigest.emplace();
    } catch (...) {
    }
  }
  record_t r =
      measureRead(entry, std::move(decoder), std::move(why), job, threads, also, stop, digest);
  if (digest && digest->used()) {
    try {
      problem_t changed;
      r.facts = digest->finish(changed);
      // Figures of a file that changed while it was read are of no file.
      if (!r.facts && r.m.status != balanceStatus_t::unusable_e) {
        r.m = balance_t{};
        r.field = fieldMeasures_t{};
        r.field.asked = job.measures;
        r.m.problem = changed.text;
        r.m.fault = changed.fault;
      }
    } catch (...) {
      r.facts.reset();
    }
  }
  return r;
}

namespace {

// No picture is held. A consumer (a thumbnail) is fed from the same rows as they go by. Memory
// that runs out is the picture's "out of memory" (its name may then be missing; the caller puts
// it back), or only the consumer's.
record_t measureRead(const listEntry_t& entry, std::unique_ptr<decode::decoder_t> decoder,
                     decode::problem_t why, const job_t& job, unsigned threads, consumer_t* also,
                     const std::atomic<bool>* stop, fileDigest_t* digest) noexcept {
  const std::string& output = job.output;
  record_t r;
  r.field.asked = job.measures;
  try {
    r.file = entry.name;
    if (!entry.problem.empty()) {
      r.m.problem = entry.problem;
      r.m.fault = fault_t::cannotOpen_e;
      return r;
    }
    // Opened here unless it was opened already (or failed to open: that is its answer).
    if (!decoder && !why) decoder = decode::open(r.file, why, job.limits, digest);
    if (!decoder) {
      // A file met while searching a folder counts only when it is a picture.
      // A file named as a picture is one, and an error where it cannot be read; a Mac's
      // metadata beside a picture is not, whatever its name.
      r.notPicture = r.skipped = entry.found && why.fault == decode::fault_t::notPicture_e &&
                                 (!decode::namedAsPicture(entry.name) || decode::metadataFile(why));
      r.m.problem = why.text;
      if (entry.folderNotSearched && why.fault == fault_t::notRegular_e &&
          why.text == notRegularText(true))
        r.hint = "(-r searches a folder)";
      if (!entry.hint.empty()) r.hint += (r.hint.empty() ? "" : " ") + entry.hint;
      r.m.fault = why.fault;
      return r;
    }
    r.picture = pictureOf(decoder->header(), job.crop);
    // A crop is read as a picture of its own, for every figure and the result picture.
    std::optional<cropRect_t> rect;
    if (!cropReading(job.crop, decoder, rect, r)) return r;
    // One reading feeds the figures and the consumer beside them; the result picture comes
    // from a second one, once the centre is known, with the decoder's memory given back.
    pictureConsumers_t consumers(job.measures, threads, stop, output, job.limits, rect, also);
    const bool whole = readInto(*decoder, consumers.all());
    consumers.figures.ended(whole, decoder->problem());
    consumers.figures.finish(r);
    if (also) also->finish(r);
    decoder.reset();
    if (consumers.result) consumers.result->finish(r);
  } catch (const std::exception& e) {
    r.m = balance_t{};
    r.field = fieldMeasures_t{};
    r.field.asked = job.measures;
    r.writeError = {};
    // Short enough to need no allocation.
    r.m.problem = "out of memory";
    r.m.fault = fault_t::noMemory_e;
    if (dynamic_cast<const std::bad_alloc*>(&e) == nullptr) {
      try {
        r.m.problem = e.what();
        r.m.fault = fault_t::internal_e;
      } catch (...) {
      }
    }
  }
  return r;
}

}  // namespace

namespace {

// The record of a picture not measured because the batch was stopped.
record_t stoppedRecord() noexcept {
  record_t r;
  r.m.problem = stoppedText;
  r.m.fault = fault_t::cancelled_e;
  return r;
}

}  // namespace

// Workers run at most `window` pictures ahead of emit. A picture whose need is beyond all the
// process may use (s.room, whatever the budget) is refused before any row is made.
void measureAll(const std::vector<listEntry_t>& pictures, const job_t& job, const schedule_t& s,
                consumers_t* also, const std::function<void(record_t&&)>& emit,
                const std::atomic<bool>* stop) {
  const unsigned workers = s.workers, threadsEach = s.threadsEach;
  const std::uint64_t budget = s.budget, room = s.room;
  const std::size_t n = pictures.size();
  const std::size_t window = std::size_t{4} * std::max(workers, 1u);
  // Records done and not yet handed on, by position % window.
  std::vector<std::optional<record_t>> ring(window);
  const auto stopped = [stop] { return stop != nullptr && stop->load(std::memory_order_relaxed); };

  // A record whose name could not be copied (memory ran out) gets it here, if it can. Every
  // record has the measures' columns, measured or not.
  const auto named = [&](record_t& r, std::size_t idx) noexcept -> record_t& {
    r.field.asked = job.measures;
    if (r.file.empty()) {
      try {
        r.file = pictures[idx].name;
      } catch (...) {
      }
    }
    return r;
  };
  const auto fits = [&](std::uint64_t bytes) { return bytes <= room; };
  // The picture's decoder, its header read, and the memory its measurement needs. Its consumer
  // is left out (`fed` false) where only the measurement fits.
  const auto prepare = [&](std::size_t idx, std::uint64_t& bytes, bool& fed,
                           std::unique_ptr<consumer_t>& consumer, decode::problem_t& why,
                           std::optional<fileDigest_t>& digest) noexcept {
    std::unique_ptr<decode::decoder_t> decoder;
    bytes = 0;
    fed = also != nullptr;
    try {
      if (also) consumer = also->make(idx + 1);
      if (!pictures[idx].problem.empty() || stopped()) return decoder;
      if (job.hash) digest.emplace();
      decoder = decode::open(pictures[idx].name, why, job.limits, digest ? &*digest : nullptr);
      if (!decoder) return decoder;
      // Each consumer states its need; the figures are always fed, the consumer beside them
      // only where the need with it fits.
      const decode::header_t& whole = decoder->header();
      const decode::header_t cut = cutTo(whole, job.crop);
      pictureConsumers_t measuring(job.measures, threadsEach, stop, job.output, job.limits,
                                   std::nullopt, nullptr);
      bytes = readingNeed(whole, cut, measuring.all());
      if (fed && consumer) {
        std::vector<consumer_t*> with = measuring.all();
        with.push_back(consumer.get());
        const std::uint64_t withBytes = readingNeed(whole, cut, with);
        fed = fits(withBytes) || !fits(bytes);
        if (fed) bytes = withBytes;
      }
    } catch (...) {
    }
    return decoder;
  };
  // What the consumers make that cannot be kept whole is not kept: the pictures after it go
  // unmeasured.
  const auto lost = [&] { return also && also->failed(); };
  // Measures picture idx, opened by prepare(): one whose need is beyond all the process may
  // use is refused before any row is made.
  const auto measureOne = [&](std::size_t idx, std::unique_ptr<decode::decoder_t> decoder,
                              decode::problem_t why, std::uint64_t bytes, bool fed,
                              std::unique_ptr<consumer_t> consumer,
                              std::optional<fileDigest_t>& digest) noexcept {
    if (!decoder || fits(bytes)) {
      record_t r = measureFile(pictures[idx], std::move(decoder), std::move(why), job, threadsEach,
                               fed ? consumer.get() : nullptr, stop, digest ? &*digest : nullptr);
      if (consumer && !fed) consumer->leftOut(r);
      return r;
    }
    record_t r;
    r.m.problem = "out of memory";
    r.m.fault = fault_t::tooLarge_e;
    try {
      r.m.problem = tooLargeText(bytes, room);
      r.picture = pictureOf(decoder->header(), job.crop);
      problem_t unhashed;
      if (digest && digest->used()) r.facts = digest->finish(unhashed);
    } catch (...) {
    }
    return r;
  };
  // The budget's wait is inside the work: a picture holds its worker while it waits for room.
  std::mutex mu;
  std::condition_variable freed;
  std::uint64_t inUse = 0;
  const auto work = [&](std::size_t idx, unsigned) noexcept {
    if (stopped()) return false;
    if (lost()) {
      record_t r;
      r.skipped = true;
      ring[idx % window] = std::move(r);
      return true;
    }
    std::uint64_t bytes = 0;
    decode::problem_t why;
    bool fed = false;
    std::unique_ptr<consumer_t> consumer;
    std::optional<fileDigest_t> digest;
    std::unique_ptr<decode::decoder_t> decoder = prepare(idx, bytes, fed, consumer, why, digest);
    {
      std::unique_lock<std::mutex> lock(mu);
      freed.wait(lock, [&] { return bytes == 0 || inUse == 0 || inUse + bytes <= budget; });
      inUse += bytes;
    }
    record_t r = stopped() ? stoppedRecord()
                           : measureOne(idx, std::move(decoder), std::move(why), bytes, fed,
                                        std::move(consumer), digest);
    ring[idx % window] = std::move(r);
    {
      const std::lock_guard<std::mutex> lock(mu);
      inUse -= bytes;
    }
    freed.notify_all();
    return true;
  };
  const auto take = [&](std::size_t idx) noexcept {
    record_t r = std::move(*ring[idx % window]);
    ring[idx % window].reset();
    emit(std::move(named(r, idx)));
    return true;
  };

  // Each worker holds a core of the pool, so that the threads a picture's decoder and sums
  // start beside it take only cores no other picture can use. Fewer threads, or none: the
  // pictures are measured all the same, on the caller's.
  pool::queue_t queue(workers, pool::threads_t::always);
  queue.run(n, work, take, window);
}

schedule_t scheduleFor(std::size_t pictures, unsigned cores, std::optional<std::uint64_t> memory) {
  // Every thread's stack and malloc's arenas take address space beside the pictures: bounded,
  // and counted for every thread the pool may run. Under an address-space limit, no more
  // workers than it has room for besides the pictures; with a budget too small for two
  // pictures, one, so that each is measured as in a run of its own.
  boundThreadCosts();
  schedule_t s;
  s.workers =
      std::min(static_cast<unsigned>(std::min<std::size_t>(cores, pictures)), workersRoom());
  // Cores left over by too few pictures go to splitting each picture's rows.
  s.threadsEach = std::max(1u, cores / std::max(1u, s.workers));
  // Each thread of the pool holds a core, the workers theirs; those beside the workers (a
  // picture's readers, lanes, bands and sums) each hold a block or chunk of their own too.
  const auto budgetFor = [&](unsigned workers) {
    const unsigned threads = std::max(pool::cpus(), workers);
    const std::uint64_t beside = std::uint64_t{threads - workers} * pool::threadBytes;
    const std::uint64_t all = memory ? *memory : defaultMemoryBudget(threads);
    return all > beside ? all - beside : 0;
  };
  s.budget = budgetFor(s.workers);
  if (s.budget < 2 * leastNeed && s.workers > 1) {
    s.workers = 1;
    s.threadsEach = cores;
    s.budget = budgetFor(1);
  }
  // A picture measured alone needs the workers' stacks beside it; its own threads are a help it
  // does without when they cannot start.
  s.room = memoryRoom(s.workers);
  return s;
}

}  // namespace balancetool
