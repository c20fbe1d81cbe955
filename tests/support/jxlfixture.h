// JPEG XL files written by libjxl for the tests, from 8-bit samples of one to four channels.
#pragma once

#include <jxl/encode.h>

#include <cstdint>
#include <vector>

namespace jxlfix {

struct kind_t {
  std::uint32_t width = 0, height = 0;
  unsigned channels = 3;  // grey, grey and alpha, RGB or RGBA
  bool lossless = false;
  bool xyb = true;  // lossy only: coded in libjxl's own colours, as cjxl writes it
};

// The file of `samples` (k.channels bytes a pixel, rows top first), or nothing where libjxl
// refuses. At the fastest efforts: the decoder's memory is the same as at cjxl's default.
inline std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& samples, const kind_t& k) {
  JxlEncoder* enc = JxlEncoderCreate(nullptr);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = k.width;
  info.ysize = k.height;
  info.bits_per_sample = 8;
  info.num_color_channels = k.channels <= 2 ? 1 : 3;
  const bool alpha = k.channels % 2 == 0;
  info.num_extra_channels = alpha ? 1 : 0;
  info.alpha_bits = alpha ? 8 : 0;
  info.uses_original_profile = k.lossless || !k.xyb ? JXL_TRUE : JXL_FALSE;
  JxlEncoderSetBasicInfo(enc, &info);
  JxlColorEncoding colour;
  JxlColorEncodingSetToSRGB(&colour, info.num_color_channels == 1);
  JxlEncoderSetColorEncoding(enc, &colour);
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
  JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, k.lossless ? 1 : 3);
  if (k.lossless)
    JxlEncoderSetFrameLossless(settings, JXL_TRUE);
  else
    JxlEncoderSetFrameDistance(settings, 1.0f);
  const JxlPixelFormat format = {k.channels, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  std::vector<std::uint8_t> out;
  if (JxlEncoderAddImageFrame(settings, &format, samples.data(), samples.size()) ==
      JXL_ENC_SUCCESS) {
    JxlEncoderCloseInput(enc);
    out.resize(1 << 16);
    std::uint8_t* next = out.data();
    std::size_t avail = out.size();
    JxlEncoderStatus st;
    while ((st = JxlEncoderProcessOutput(enc, &next, &avail)) == JXL_ENC_NEED_MORE_OUTPUT) {
      const auto used = static_cast<std::size_t>(next - out.data());
      out.resize(out.size() * 2);
      next = out.data() + used;
      avail = out.size() - used;
    }
    out.resize(st == JXL_ENC_SUCCESS ? static_cast<std::size_t>(next - out.data()) : 0);
  }
  JxlEncoderDestroy(enc);
  return out;
}

}  // namespace jxlfix
