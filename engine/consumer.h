// What a picture's reading feeds: our figures and the field's measures, the result picture, a
// report's thumbnail. Each states what it holds from the picture's header, takes the rows
// through the one tee, and finishes into the picture's record. The scheduler knows them only
// by this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "decode/decode.h"
#include "engine/records.h"

namespace balancetool {

class consumer_t {
 public:
  virtual ~consumer_t() = default;
  // Bytes held for a picture of this header (cut to the rectangle measured).
  virtual std::uint64_t need(const decode::header_t& h) const = 0;
  // Takes the picture's rows, beside the others; null: none of them.
  virtual decode::rowSink_t* sink() = 0;
  // Reads the picture again after the first reading, in whole rows (the result picture).
  virtual bool readsAgain() const noexcept { return false; }
  // After the reading: notes in r, which holds the figures, what came of the rows.
  virtual void finish(record_t& r) noexcept = 0;
  // Not fed: its need did not fit beside the measurement's. Notes so in r.
  virtual void leftOut(record_t& r) noexcept = 0;
};

// Makes a consumer for each picture of a batch.
class consumers_t {
 public:
  virtual ~consumers_t() = default;
  // For the picture at `position` (from 1, in list order); null when there is none.
  virtual std::unique_ptr<consumer_t> make(std::size_t position) = 0;
  // Whether what they make can no longer be kept: the pictures still to come go unmeasured.
  // Safe from any thread.
  virtual bool failed() const noexcept { return false; }
};

}  // namespace balancetool
