// The balance sums taken from a picture's rows as they come, in any order, one row or a
// block of rows at a time: a picture is measured without being held. measure(const bmp_t&)
// feeds its rows here too, so every measurement takes the same sums.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "balance/balance.h"
#include "decode/decode.h"

class balanceSink_t final : public decode::rowSink_t {
 public:
  // Blocks are summed on up to `threads` threads (0: one per core). Once *stop is true the
  // sink stops the rows at the next block of 16 and the answer is cancelled_e.
  explicit balanceSink_t(unsigned threads = 0, const std::atomic<bool>* stop = nullptr);
  ~balanceSink_t() override;
  balanceSink_t(const balanceSink_t&) = delete;
  balanceSink_t& operator=(const balanceSink_t&) = delete;

  // False, with the reason in result(), for rows of a kind that is not measured.
  bool begin(const decode::header_t& h) override;
  bool row(std::uint32_t y, const std::uint8_t* pixels) override;
  bool block(std::uint32_t y0, std::uint32_t n, const std::uint8_t* data, std::size_t stride,
             bool upward) override;
  // Blocks from several threads at once: each lane sums into its own slot.
  unsigned lanes() const override { return slots(); }
  bool blockOn(unsigned lane, std::uint32_t y0, std::uint32_t n, const std::uint8_t* data,
               std::size_t stride, bool upward) override;
  // Rows in pieces and in any order, as they come: a run of a row's width costs nothing.
  bool takesPieces() const override { return true; }
  bool piece(std::uint32_t y, std::uint32_t x, std::uint32_t n, const std::uint8_t* bgr,
             bool repeated) override;
  // A picture that lacks rows is not measured: the rows it lacks are not wanted.
  bool wantsMissingRows(std::uint32_t) override { return false; }
  // A picture read whole before its rows stops there too once *stop is true.
  bool reading(std::uint64_t done, std::uint64_t total) override;

  // For callers that split the rows among threads themselves: each thread sums into its own
  // slot, below slots().
  unsigned slots() const;
  void add(unsigned slot, std::uint32_t y, const std::uint8_t* pixels);

  // The measurement from the rows handed so far: measured or undefined once every row came,
  // unusable (saying so) when rows are missing or the rows' kind is not measured.
  balance_t result() const;

 private:
  struct impl_t;
  std::unique_ptr<impl_t> P;
};

// Measures a picture straight from its decoder: its rows go through the accumulator and are
// not kept. A decoder's fault (a failing read, a file that ends early) is the answer's.
balance_t measure(decode::decoder_t& decoder, unsigned threads = 0,
                  const std::atomic<bool>* stop = nullptr);
