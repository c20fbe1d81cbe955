// The consumers of each picture measured from its file: our figures with the field's measures,
// taken from the reading's rows, and the result picture, written from a second reading once
// the centre is known. Beside them a batch may feed one more (a report's thumbnail).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "balance/crop.h"
#include "balance/measurepicture.h"
#include "decode/compose.h"
#include "decode/decode.h"
#include "engine/consumer.h"
#include "engine/records.h"

namespace balancetool {

// Our figures and the measures asked for; the record's figures are its.
class figuresConsumer_t final : public consumer_t {
 public:
  figuresConsumer_t(measureSet_t asked, unsigned threads, const std::atomic<bool>* stop)
      : Asked(asked), Measuring(asked, threads, stop) {}
  static std::uint64_t need(const decode::header_t& h, measureSet_t asked) {
    return measuringSink_t::need(h, asked);
  }
  std::uint64_t need(const decode::header_t& h) const override { return need(h, Asked); }
  decode::rowSink_t* sink() override { return &Measuring.sink(); }
  // How the reading ended: before finish().
  void ended(bool whole, const decode::problem_t& why);
  void finish(record_t& r) noexcept override;
  void leftOut(record_t&) noexcept override {}

 private:
  measureSet_t Asked;
  measuringSink_t Measuring;
  std::optional<fieldReading_t> Reading;
};

// The result picture, of the crop where one is measured: no rows of the first reading; its
// finish reads the picture again. What that second reading holds is the decoder's (see
// streamingNeed), so its own need is none.
class resultConsumer_t final : public consumer_t {
 public:
  resultConsumer_t(std::string output, const decode::limits_t& limits,
                   std::optional<decode::cropRect_t> crop)
      : Output(std::move(output)), Limits(limits), Crop(crop) {}
  std::uint64_t need(const decode::header_t&) const override { return 0; }
  decode::rowSink_t* sink() override { return nullptr; }
  bool readsAgain() const noexcept override { return true; }
  void finish(record_t& r) noexcept override;
  void leftOut(record_t&) noexcept override {}

 private:
  std::string Output;
  decode::limits_t Limits;
  std::optional<decode::cropRect_t> Crop;
};

// A picture's consumers as a job asks for them: the figures, the result picture where an
// output is named, and one more made elsewhere (none: null).
struct pictureConsumers_t {
  pictureConsumers_t(measureSet_t asked, unsigned threads, const std::atomic<bool>* stop,
                     const std::string& output, const decode::limits_t& limits,
                     const std::optional<decode::cropRect_t>& crop, consumer_t* also);
  // Those fed from the reading come first, our figures first of all.
  std::vector<consumer_t*> all();

  figuresConsumer_t figures;
  std::optional<resultConsumer_t> result;
  consumer_t* also;
};

// The crop asked for, read as a picture of its own: decoder wrapped to read the rectangle alone
// (none asked: left as it is), placed in rect. False where the rectangle does not fit: why is
// then r's problem (bad_size).
bool cropReading(const std::optional<cropAsked_t>& asked,
                 std::unique_ptr<decode::decoder_t>& decoder,
                 std::optional<decode::cropRect_t>& rect, record_t& r);
// h cut to the rectangle asked for, where it fits.
decode::header_t cutTo(decode::header_t h, const std::optional<cropAsked_t>& asked);

// Bytes a picture's reading holds for these consumers: the decoder's (whole: the picture's
// header), with rows in pieces only where every consumer fed takes them, and whole rows where
// one reads again, and each consumer's for the rectangle measured (cut).
std::uint64_t readingNeed(const decode::header_t& whole, const decode::header_t& cut,
                          const std::vector<consumer_t*>& consumers);

// Hands the rows of one reading to every consumer fed (one tee where there are two or more):
// whether the picture came whole.
bool readInto(decode::decoder_t& decoder, const std::vector<consumer_t*>& consumers);

}  // namespace balancetool
