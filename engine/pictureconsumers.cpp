/*
 * Feeds one reading of a picture to several consumers and lets them put their parts in the record.
 * cropReading may first wrap the decoder; readInto then drives the rows through the sinks; ended()
 * stores the outcome that the figures' finish() moves into the record. The result picture's
 * finish() looks at the status set there, so it has to come after, as the order of all() has it.
 */
#include "engine/pictureconsumers.h"

#include <memory>

#include "engine/budget.h"
#include "engine/resultout.h"

namespace balancetool {

void figuresConsumer_t::ended(bool whole, const decode::problem_t& why) {
  Reading = Measuring.result(whole, why);
}

void figuresConsumer_t::finish(record_t& r) noexcept {
  // Without a call to ended() there is no reading, and the record stays as it was.
  if (!Reading) return;
  r.m = std::move(Reading->m);
  r.field = Reading->field;
  // Set last, since the copy above overwrites it: fieldFigures picks a record's columns by asked.
  r.field.asked = Asked;
}

void resultConsumer_t::finish(record_t& r) noexcept {
  if (r.m.status == balanceStatus_t::unusable_e) return;
  r.writeError = writeResultFile(r.file, r.m, Output, Limits, Crop ? &*Crop : nullptr);
}

pictureConsumers_t::pictureConsumers_t(measureSet_t asked, unsigned threads,
                                       const std::atomic<bool>* stop, const std::string& output,
                                       const decode::limits_t& limits,
                                       const std::optional<decode::cropRect_t>& crop,
                                       consumer_t* beside)
    : figures(asked, threads, stop), also(beside) {
  if (!output.empty()) result.emplace(output, limits, crop);
}

// The pointers lead into this object, so the list must not outlive it or a move of it.
std::vector<consumer_t*> pictureConsumers_t::all() {
  std::vector<consumer_t*> list{&figures};
  if (also) list.push_back(also);
  if (result) list.push_back(&*result);
  return list;
}

bool cropReading(const std::optional<cropAsked_t>& asked,
                 std::unique_ptr<decode::decoder_t>& decoder,
                 std::optional<decode::cropRect_t>& rect, record_t& r) {
  if (!asked) return true;
  std::string bad;
  rect = placeCrop(*asked, decoder->header().width, decoder->header().height, bad);
  if (!rect) {
    r.m.problem = bad;
    r.m.fault = fault_t::badSize_e;
    return false;
  }
  decoder = std::make_unique<decode::cropDecoder_t>(std::move(decoder), *rect);
  return true;
}

// A crop that does not fit leaves h unchanged, and its reason is dropped here.
decode::header_t cutTo(decode::header_t h, const std::optional<cropAsked_t>& asked) {
  std::string bad;
  if (asked)
    if (const std::optional<decode::cropRect_t> rect = placeCrop(*asked, h.width, h.height, bad)) {
      h.width = rect->w;
      h.height = rect->h;
    }
  return h;
}

std::uint64_t readingNeed(const decode::header_t& whole, const decode::header_t& cut,
                          const std::vector<consumer_t*>& consumers) {
  // The tee's rule: pieces only where every sink takes them.
  bool pieces = true, again = false;
  for (consumer_t* c : consumers) {
    if (const decode::rowSink_t* s = c->sink()) pieces = pieces && s->takesPieces();
    again = again || c->readsAgain();
  }
  decode::header_t all = whole, part = cut;
  // One sink refusing pieces clears them from both headers, so decoder and consumers are reckoned
  // alike; a consumer without a sink has no say.
  if (!pieces) all.pieceBytes = part.pieceBytes = std::nullopt;
  std::uint64_t bytes = streamingNeed(all, again, true);
  for (const consumer_t* c : consumers) bytes += c->need(part);
  return bytes;
}

bool readInto(decode::decoder_t& decoder, const std::vector<consumer_t*>& consumers) {
  // The first consumer's sink first, as a tap hands rows on after its reader's.
  std::vector<decode::rowSink_t*> sinks;
  for (consumer_t* c : consumers)
    if (decode::rowSink_t* s = c->sink()) sinks.push_back(s);
  if (sinks.empty()) return false;  // nothing reads the picture
  std::vector<std::unique_ptr<decode::teeSink_t>> tees;
  decode::rowSink_t* into = sinks.back();
  // Built from the back: sinks A, B, C give tee(B, C), then tee(A, that). A lone sink skips the
  // loop and is fed directly.
  for (std::size_t k = sinks.size() - 1; k-- > 0;) {
    tees.push_back(std::make_unique<decode::teeSink_t>(*sinks[k], *into));
    into = tees.back().get();
  }
  return decoder.rows(*into);
}

}  // namespace balancetool
