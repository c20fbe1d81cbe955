// The JPEG writer: baseline, rows top first, written to the target as libjpeg fills its
// buffer. libjpeg's errors longjmp back: each call that may fail runs in a frame without C++
// objects.
#include <csetjmp>
#include <cstdio>

// After <cstdio>: libjpeg's header needs FILE and size_t declared.
#include <jpeglib.h>
// After it: the message codes.
#include <jerror.h>

#include "encode.h"

namespace encode {

namespace {

constexpr std::size_t bufferBytes = std::size_t{16} << 10;

struct jpegState_t {
  jpeg_error_mgr err;
  jpeg_destination_mgr dest;
  jpeg_compress_struct c;
  std::jmp_buf jump;
  char why[JMSG_LENGTH_MAX] = {};
  bool created = false;
  writer_t* owner = nullptr;
  bool (*write)(writer_t*, const void*, std::size_t) = nullptr;
  JOCTET buffer[bufferBytes];
};

[[noreturn]] void jpegErrorExit(j_common_ptr c) {
  auto* st = static_cast<jpegState_t*>(c->client_data);
  (*c->err->format_message)(c, st->why);
  std::longjmp(st->jump, 1);
}

void jpegMessage(j_common_ptr, int) {}

void destInit(j_compress_ptr c) {
  auto* st = static_cast<jpegState_t*>(c->client_data);
  c->dest->next_output_byte = st->buffer;
  c->dest->free_in_buffer = bufferBytes;
}

boolean destEmpty(j_compress_ptr c) {
  auto* st = static_cast<jpegState_t*>(c->client_data);
  if (!st->write(st->owner, st->buffer, bufferBytes)) {
    c->err->msg_code = JERR_FILE_WRITE;
    (*c->err->error_exit)(reinterpret_cast<j_common_ptr>(c));
  }
  destInit(c);
  return TRUE;
}

void destTerm(j_compress_ptr c) {
  auto* st = static_cast<jpegState_t*>(c->client_data);
  if (!st->write(st->owner, st->buffer, bufferBytes - c->dest->free_in_buffer)) {
    c->err->msg_code = JERR_FILE_WRITE;
    (*c->err->error_exit)(reinterpret_cast<j_common_ptr>(c));
  }
}

bool jpegStart(jpegState_t& st, std::uint32_t width, std::uint32_t height, bool grey, int quality,
               bool subsample) {
  jpeg_compress_struct& c = st.c;
  c.err = jpeg_std_error(&st.err);
  st.err.error_exit = jpegErrorExit;
  st.err.emit_message = jpegMessage;
  c.client_data = &st;  // kept by jpeg_create_compress
  if (setjmp(st.jump)) return false;
  jpeg_create_compress(&c);
  st.created = true;
  st.dest.init_destination = destInit;
  st.dest.empty_output_buffer = destEmpty;
  st.dest.term_destination = destTerm;
  c.dest = &st.dest;
  c.image_width = width;
  c.image_height = height;
  c.input_components = grey ? 1 : 3;
  c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  if (!subsample)
    for (int k = 0; k < c.num_components; ++k)
      c.comp_info[k].h_samp_factor = c.comp_info[k].v_samp_factor = 1;
  jpeg_start_compress(&c, TRUE);
  return true;
}

bool jpegRow(jpegState_t& st, const std::uint8_t* row) {
  if (setjmp(st.jump)) return false;
  JSAMPROW r = const_cast<JSAMPROW>(row);
  jpeg_write_scanlines(&st.c, &r, 1);
  return true;
}

bool jpegEnd(jpegState_t& st) {
  if (setjmp(st.jump)) return false;
  jpeg_finish_compress(&st.c);
  return true;
}

class jpegWriter_t final : public writer_t {
 public:
  jpegWriter_t(std::unique_ptr<target_t> target, int quality, bool subsample)
      : writer_t(std::move(target)), Quality(quality), Subsample(subsample) {}
  jpegWriter_t(const jpegWriter_t&) = delete;
  jpegWriter_t& operator=(const jpegWriter_t&) = delete;
  ~jpegWriter_t() override {
    if (St && St->created) jpeg_destroy_compress(&St->c);
  }
  bool bottomFirst() const override { return false; }

 protected:
  bool start(const layout_t& l) override {
    if (l.format != pixfmt_t::rgb24_e && l.format != pixfmt_t::grey8_e) {
      refuse(fault_t::writeFailed_e, "a JPEG is written from red, green, blue or grey rows");
      return false;
    }
    try {
      St = std::make_unique<jpegState_t>();
    } catch (const std::bad_alloc&) {
      refuse(fault_t::noMemory_e, {});
      return false;
    }
    St->owner = this;
    St->write = [](writer_t* w, const void* data, std::size_t n) {
      return static_cast<jpegWriter_t*>(w)->out(data, n);
    };
    return ran(
        jpegStart(*St, l.width, l.height, l.format == pixfmt_t::grey8_e, Quality, Subsample));
  }
  bool put(const std::uint8_t* row) override { return ran(jpegRow(*St, row)); }
  bool finish() override { return ran(jpegEnd(*St)); }

 private:
  bool out(const void* data, std::size_t n) { return write(data, n); }
  bool ran(bool done) {
    if (!done && !failed())
      refuse(fault_t::writeFailed_e, std::string("the JPEG writer failed: ") + St->why);
    return done && !failed();
  }
  int Quality;
  bool Subsample;
  std::unique_ptr<jpegState_t> St;
};

}  // namespace

std::uint64_t jpegWriterBytes(std::uint32_t width, bool grey, bool subsample) {
  // The library keeps a row of each component as converted and eight rows (sixteen of
  // brightness where subsampled) of each to make its blocks, the width padded to a whole
  // macroblock; beside them our state with its output buffer, and the library's own fixed
  // part (its tables, coefficient blocks, Huffman buffers), about 20 KiB.
  const std::uint64_t padded = (std::uint64_t{width} + 15) / 16 * 16;
  const std::uint64_t perColumn = grey ? 1 + 8 : subsample ? 3 * 2 + 16 + 2 * 8 / 2 : 3 + 3 * 8;
  return sizeof(jpegState_t) + (std::uint64_t{24} << 10) + padded * perColumn;
}

std::unique_ptr<writer_t> jpegWriter(std::unique_ptr<target_t> target, int quality,
                                     bool subsample) {
  return std::make_unique<jpegWriter_t>(std::move(target), quality, subsample);
}

}  // namespace encode
