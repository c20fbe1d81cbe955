#include "report/keepthumbs.h"

#include <new>
#include <string>
#include <vector>

#include "report/thumbnail.h"

namespace balancetool {

namespace {

// Finishes a thumbnail and hands it to the report, noting in r its size or why there is none.
void keepThumbnail(thumbSink_t& thumb, record_t& r, reportWriter_t& report, std::size_t position) {
  thumb.finish(r.m.status == balanceStatus_t::measured_e, r.m.Ic, r.m.Jc);
  if (thumb.rgb().empty()) {
    r.thumbProblem = thumb.problem();
    return;
  }
  std::vector<std::uint8_t> jpeg;
  std::string why = encodeJpeg(jpeg, thumb.rgb().data(), thumb.width(), thumb.height());
  if (why.empty()) why = report.keepThumb(position, jpeg);
  if (!why.empty()) {
    r.thumbWriteError = why;
    return;
  }
  r.thumbWidth = thumb.width();
  r.thumbHeight = thumb.height();
}

class thumbConsumer_t final : public consumer_t {
 public:
  thumbConsumer_t(reportWriter_t& report, std::size_t position)
      : Report(report), Position(position) {}
  std::uint64_t need(const decode::header_t& h) const override { return thumbSink_t::need(h); }
  decode::rowSink_t* sink() override { return &Thumb; }
  // A picture not measured has no thumbnail, and says nothing of one.
  void finish(record_t& r) noexcept override {
    if (r.m.status == balanceStatus_t::unusable_e) return;
    try {
      keepThumbnail(Thumb, r, Report, Position);
    } catch (const std::bad_alloc&) {
      r.thumbWidth = r.thumbHeight = 0;
      r.thumbProblem = "out of memory";
    }
  }
  void leftOut(record_t& r) noexcept override {
    if (!r.thumbProblem.empty()) return;
    try {
      r.thumbProblem = "the picture is too large for a thumbnail in this machine's memory";
    } catch (...) {
    }
  }

 private:
  reportWriter_t& Report;
  std::size_t Position;
  thumbSink_t Thumb;
};

class thumbConsumers_t final : public consumers_t {
 public:
  explicit thumbConsumers_t(reportWriter_t& report) : Report(report) {}
  std::unique_ptr<consumer_t> make(std::size_t position) override {
    return std::make_unique<thumbConsumer_t>(Report, position);
  }
  // A report that cannot be written whole is not written.
  bool failed() const noexcept override { return Report.failed(); }

 private:
  reportWriter_t& Report;
};

}  // namespace

std::unique_ptr<consumers_t> thumbnailsFor(reportWriter_t& report) {
  return std::make_unique<thumbConsumers_t>(report);
}

}  // namespace balancetool
