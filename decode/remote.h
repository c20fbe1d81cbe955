// What the decoding helper and its client say to each other over their socket (a
// SOCK_SEQPACKET pair: each message whole, in order), and the page of memory they share. Rows
// go through a band of shared memory; the messages only say where they lie.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "decode/decode.h"

namespace decode::remote {

// The helper's descriptors as spawned: its socket to the client and the shared page.
inline constexpr int socketFd = 3;
inline constexpr int controlFd = 4;
// The helper's name, beside the object holding the client or in ../libexec/vantoril/.
inline constexpr const char* helperName = "vantoril-decode";
// Most bytes of one message (a header's palette and words fit many times over).
inline constexpr std::size_t messageBytes = 64 * 1024;
// Rows of one half of the band: about this many bytes, at least one row.
inline constexpr std::uint64_t halfBandBytes = std::uint64_t{1} << 20;
// What the libraries hold beyond a picture's declared need, whatever its size: codec contexts,
// tables, the threads' bookkeeping.
inline constexpr std::uint64_t fixedAllowance = std::uint64_t{64} << 20;
// And in proportion to it, what the declared need does not name yet: libjxl held 875 MB
// decoding a lossy 8000 x 6000 picture declared at 720 MB.
inline constexpr std::uint64_t slackDivisor = 2;

enum class msg_t : std::uint8_t {
  // client to helper
  open_e = 1,  // + the file's descriptor: limits, cores granted, the file's size
  rows_e,      // decode the picture opened
  ack_e,       // a half of the band may be filled again
  answer_e,    // to missing_e: whether the rows a file lacks are wanted
  close_e,     // drop the picture opened
  // helper to client
  header_e,   // to open_e: the problem, or the header and the cores its decoder holds
  begin_e,    // + the band's descriptor: the header rows come with, the bytes of a half
  band_e,     // rows in a half of the band: half, y0, n, stride, upward
  reading_e,  // done, total
  missing_e,  // rowsInFile
  done_e,     // whether every row came, the problem, rowsInFile
};

// The helper's heap, counted by the helper and read by the client, also after its death.
struct control_t {
  std::atomic<std::uint64_t> inUse{0};
  std::atomic<std::uint64_t> peak{0};
  std::atomic<std::uint64_t> limit{0};    // 0: none
  std::atomic<std::uint32_t> refused{0};  // an allocation was refused or failed
};

// A message as it is written and read: a kind, then fields in order.
class wire_t {
 public:
  explicit wire_t(msg_t kind) { B.push_back(static_cast<std::uint8_t>(kind)); }
  wire_t(const std::uint8_t* data, std::size_t n) : B(data, data + n), At(n ? 1 : 0) {
    Bad = n == 0;
  }
  msg_t kind() const { return B.empty() ? msg_t{} : static_cast<msg_t>(B[0]); }
  const std::vector<std::uint8_t>& bytes() const { return B; }
  bool bad() const { return Bad; }

  wire_t& put(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) B.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  wire_t& put(const std::string& s) {
    const std::size_t n = std::min<std::size_t>(s.size(), 4096);
    put(n);
    B.insert(B.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    return *this;
  }
  std::uint64_t u64() {
    if (B.size() - At < 8) {
      Bad = true;
      return 0;
    }
    std::uint64_t v = 0;
    for (unsigned i = 0; i < 8; ++i) v |= std::uint64_t{B[At + i]} << (8 * i);
    At += 8;
    return v;
  }
  std::string text() {
    const std::uint64_t n = u64();
    if (Bad || n > B.size() - At) {
      Bad = true;
      return {};
    }
    std::string s(reinterpret_cast<const char*>(B.data() + At), static_cast<std::size_t>(n));
    At += static_cast<std::size_t>(n);
    return s;
  }

  void put(const problem_t& p) {
    put(static_cast<std::uint64_t>(p.fault));
    put(static_cast<std::uint64_t>(static_cast<std::uint32_t>(p.err)));
    put(p.text);
  }
  problem_t problem() {
    problem_t p;
    const std::uint64_t f = u64();
    p.fault = f < faultKinds ? static_cast<fault_t>(f) : fault_t::internal_e;
    p.err = static_cast<int>(static_cast<std::uint32_t>(u64()));
    p.text = text();
    return p;
  }
  void put(const header_t& h) {
    put(h.width).put(h.height).put(static_cast<std::uint64_t>(h.format));
    put(h.bottomUp ? 1 : 0).put(h.workBytes).put(h.bandRows);
    put(h.pieceBytes ? 1 : 0).put(h.pieceBytes.value_or(0)).put(h.formatName);
    put(h.palette.size());
    for (const rgbq_t& q : h.palette)
      put(std::uint64_t{q.blu} | std::uint64_t{q.grn} << 8 | std::uint64_t{q.red} << 16);
  }
  header_t header() {
    header_t h;
    h.width = static_cast<std::uint32_t>(u64());
    h.height = static_cast<std::uint32_t>(u64());
    const std::uint64_t f = u64();
    h.format = f <= static_cast<std::uint64_t>(pixfmt_t::bgr24_e) ? static_cast<pixfmt_t>(f)
                                                                  : pixfmt_t::bgr24_e;
    Bad = Bad || f > static_cast<std::uint64_t>(pixfmt_t::bgr24_e);
    h.bottomUp = u64() != 0;
    h.workBytes = u64();
    h.bandRows = static_cast<std::uint32_t>(u64());
    const bool pieces = u64() != 0;
    const std::uint64_t pieceBytes = u64();
    if (pieces) h.pieceBytes = pieceBytes;
    h.formatName = text();
    const std::uint64_t n = u64();
    if (n > 256) Bad = true;
    for (std::uint64_t k = 0; k < n && !Bad; ++k) {
      const std::uint64_t v = u64();
      h.palette.push_back({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                           static_cast<std::uint8_t>(v >> 16), 0});
    }
    return h;
  }

 private:
  std::vector<std::uint8_t> B;
  std::size_t At = 0;
  bool Bad = false;
};

// Sends one message, with a descriptor when fd >= 0. False when the other side is gone.
bool sendWire(int sock, const wire_t& w, int fd = -1);
// Receives one message into buf (messageBytes long) and a descriptor that came with it
// (*fd, else -1; fd may be null, a descriptor then closed): its length, 0 when the other side
// is gone, -1 on another failure.
long receiveWire(int sock, std::uint8_t* buf, int* fd);

}  // namespace decode::remote
