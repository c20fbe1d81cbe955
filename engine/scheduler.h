// The batch's measuring: one picture read, measured and (with -o) written, and the workers
// that measure a list of pictures within a memory budget, their records handed on in list
// order.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "balance/crop.h"
#include "balance/fieldmeasures.h"
#include "balance/measurepicture.h"
#include "decode/decode.h"
#include "engine/consumer.h"
#include "engine/digest.h"
#include "engine/filelist.h"
#include "engine/records.h"

namespace balancetool {

// What is done with each picture of a batch: the result picture's path (empty: none), the
// field's measures asked for, the rectangle measured (none: the whole picture) and what
// reading a picture may cost.
struct job_t {
  std::string output;
  measureSet_t measures;
  std::optional<cropAsked_t> crop;
  decode::limits_t limits;
  // Each picture file's size, modification time and SHA-256 go into its record (a manifest).
  bool hash = false;
};

// Reads, measures and (with an output path) writes one picture, its rows streamed from its
// decoder (opened already, or null to open it here, `why` saying why it failed to open) to
// the picture's consumers (pictureConsumers_t) through one tee. With a consumer beside them,
// it takes the same rows and finishes into the record. Nothing escapes:
// memory that runs out is the picture's "out of memory". Once *stop is true the rows stop at
// the next block (the record is then not a measurement). With job.hash, digest watched the
// opening (or watches it here) and gives the record's facts.
record_t measureFile(const listEntry_t& entry, std::unique_ptr<decode::decoder_t> decoder,
                     decode::problem_t why, const job_t& job, unsigned threads,
                     consumer_t* also = nullptr, const std::atomic<bool>* stop = nullptr,
                     fileDigest_t* digest = nullptr) noexcept;

// How a batch of pictures is spread over the cores: pictures measured at once, threads for
// each, and the memory they may hold together.
struct schedule_t {
  unsigned workers = 1;
  unsigned threadsEach = 1;
  std::uint64_t budget = 0;
  // All the process may use: a picture needing more is refused.
  std::uint64_t room = std::numeric_limits<std::uint64_t>::max();
};
// `cores` threads for `pictures` pictures; the budget is `memory` or by default what
// defaultMemoryBudget() finds.
schedule_t scheduleFor(std::size_t pictures, unsigned cores, std::optional<std::uint64_t> memory);

// Measures the pictures as s says, each worker holding one picture at a time, and hands the
// records to `emit` (which must not throw) in list order. A picture starts only once its
// memory need fits into what the pictures being measured leave of the budget; one larger
// than the budget is measured alone. With consumers, each picture feeds the one made for it,
// where its need fits beside the measurement's. Once *stop is true, no picture starts and
// those being measured stop at their next block (their records may still come, unmeasured).
void measureAll(const std::vector<listEntry_t>& pictures, const job_t& job, const schedule_t& s,
                consumers_t* also, const std::function<void(record_t&&)>& emit,
                const std::atomic<bool>* stop = nullptr);

}  // namespace balancetool
