// A HEIF file libheif has encoded, as bytes in memory.
#pragma once

#include <libheif/heif.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace heiffix {

// The file of ctx; empty where libheif cannot write it.
inline std::vector<std::uint8_t> written(heif_context* ctx) {
  std::vector<std::uint8_t> out;
  heif_writer writer = {1, [](heif_context*, const void* data, std::size_t size, void* user) {
                          auto* o = static_cast<std::vector<std::uint8_t>*>(user);
                          const auto* b = static_cast<const std::uint8_t*>(data);
                          o->insert(o->end(), b, b + size);
                          return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
                        }};
  if (heif_context_write(ctx, &writer, &out).code != heif_error_Ok) out.clear();
  return out;
}

// A w x h RGB picture encoded at quality 90, each pixel's red, green and blue set by `pixel`;
// empty where libheif cannot write it.
inline std::vector<std::uint8_t> encode(
    int w, int h, const std::function<void(int x, int y, std::uint8_t* rgb)>& pixel,
    heif_compression_format codec = heif_compression_HEVC) {
  heif_context* ctx = heif_context_alloc();
  heif_image* img = nullptr;
  heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, w, h, 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixel(x, y, plane + y * stride + x * 3);
  heif_encoder* enc = nullptr;
  heif_context_get_encoder_for_format(ctx, codec, &enc);
  heif_encoder_set_lossy_quality(enc, 90);
  heif_context_encode_image(ctx, img, enc, nullptr, nullptr);
  heif_encoder_release(enc);
  heif_image_release(img);
  std::vector<std::uint8_t> out = written(ctx);
  heif_context_free(ctx);
  return out;
}

}  // namespace heiffix
