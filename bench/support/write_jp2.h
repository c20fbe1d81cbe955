// JPEG 2000 written with libopenjp2 into memory or a file, whole or tile by tile: for the tests
// and the benchmark.
#pragma once

#include <openjpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace jp2write {

struct layout_t {
  std::uint32_t w = 0, h = 0;
  unsigned comps = 3;
  unsigned prec = 8;
  bool sgnd = false;
  bool jp2 = false;                    // a .jp2 file rather than a raw codestream
  std::uint32_t tileW = 0, tileH = 0;  // 0: one tile
  unsigned subsample = 1;              // of the second and third components (sYCC)
  float rate = 0;                      // compression ratio; 0 lossless
  int resolutions = 3;
};

// Where the encoder's bytes go: a vector, or a file written as it goes.
struct sink_t {
  std::vector<std::uint8_t>* bytes = nullptr;
  std::FILE* file = nullptr;
  std::uint64_t pos = 0;
};

inline OPJ_SIZE_T writeFn(void* buf, OPJ_SIZE_T n, void* user) {
  auto* s = static_cast<sink_t*>(user);
  if (s->file) {
    if (std::fwrite(buf, 1, n, s->file) != n) return static_cast<OPJ_SIZE_T>(-1);
  } else {
    if (s->bytes->size() < s->pos + n) s->bytes->resize(static_cast<std::size_t>(s->pos + n));
    std::memcpy(s->bytes->data() + s->pos, buf, n);
  }
  s->pos += n;
  return n;
}
inline OPJ_BOOL seekFn(OPJ_OFF_T pos, void* user) {
  auto* s = static_cast<sink_t*>(user);
  s->pos = static_cast<std::uint64_t>(pos);
  return !s->file || std::fseek(s->file, static_cast<long>(pos), SEEK_SET) == 0;
}
inline OPJ_OFF_T skipFn(OPJ_OFF_T n, void* user) {
  return seekFn(static_cast<OPJ_OFF_T>(static_cast<sink_t*>(user)->pos) + n, user) ? n : -1;
}

// Writes a picture of layout l whose sample of component c at (x, y), in that component's
// grid, is sample(c, x, y). Tiled pictures go tile by tile through opj_write_tile, so that only
// one tile is ever held. False when libopenjp2 refuses.
inline bool write(const layout_t& l,
                  const std::function<int(unsigned, std::uint32_t, std::uint32_t)>& sample,
                  sink_t& out) {
  opj_cparameters_t p;
  opj_set_default_encoder_parameters(&p);
  p.tcp_numlayers = 1;
  p.tcp_rates[0] = l.rate;
  p.cp_disto_alloc = 1;
  p.irreversible = l.rate > 0 ? 1 : 0;
  p.numresolution = l.resolutions;
  p.tcp_mct = l.comps >= 3 && l.subsample == 1 ? 1 : 0;
  const bool tiled = l.tileW > 0;
  if (tiled) {
    p.tile_size_on = OPJ_TRUE;
    p.cp_tdx = static_cast<int>(l.tileW);
    p.cp_tdy = static_cast<int>(l.tileH);
  }
  std::vector<opj_image_cmptparm_t> cp(l.comps);
  for (unsigned c = 0; c < l.comps; ++c) {
    opj_image_cmptparm_t& k = cp[c];
    std::memset(&k, 0, sizeof k);
    k.dx = k.dy = c == 1 || c == 2 ? l.subsample : 1;
    k.w = (l.w + k.dx - 1) / k.dx;
    k.h = (l.h + k.dy - 1) / k.dy;
    k.prec = l.prec;
    k.sgnd = l.sgnd;
  }
  const OPJ_COLOR_SPACE space = l.subsample > 1 ? OPJ_CLRSPC_SYCC
                                : l.comps <= 2  ? OPJ_CLRSPC_GRAY
                                                : OPJ_CLRSPC_SRGB;
  opj_image_t* image = tiled ? opj_image_tile_create(l.comps, cp.data(), space)
                             : opj_image_create(l.comps, cp.data(), space);
  if (!image) return false;
  image->x0 = image->y0 = 0;
  image->x1 = l.w;
  image->y1 = l.h;
  if (l.comps == 2 || l.comps == 4) image->comps[l.comps - 1].alpha = 1;
  if (!tiled)
    for (unsigned c = 0; c < l.comps; ++c)
      for (std::uint32_t y = 0; y < cp[c].h; ++y)
        for (std::uint32_t x = 0; x < cp[c].w; ++x)
          image->comps[c].data[std::size_t{y} * cp[c].w + x] = sample(c, x, y);
  opj_codec_t* codec = opj_create_compress(l.jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K);
  opj_stream_t* stream = opj_stream_create(std::size_t{1} << 20, OPJ_FALSE);
  opj_stream_set_user_data(stream, &out, nullptr);
  opj_stream_set_write_function(stream, writeFn);
  opj_stream_set_seek_function(stream, seekFn);
  opj_stream_set_skip_function(stream, skipFn);
  bool ok = opj_setup_encoder(codec, &p, image) && opj_start_compress(codec, image, stream);
  if (ok && tiled) {
    const std::uint32_t tw = (l.w + l.tileW - 1) / l.tileW, th = (l.h + l.tileH - 1) / l.tileH;
    const unsigned bytes = l.prec <= 8 ? 1 : l.prec <= 16 ? 2 : 4;
    std::vector<std::uint8_t> tile;
    for (std::uint32_t ty = 0; ty < th && ok; ++ty)
      for (std::uint32_t tx = 0; tx < tw && ok; ++tx) {
        const std::uint32_t x0 = tx * l.tileW, y0 = ty * l.tileH;
        const std::uint32_t x1 = std::min(l.w, x0 + l.tileW), y1 = std::min(l.h, y0 + l.tileH);
        tile.clear();
        for (unsigned c = 0; c < l.comps; ++c)
          for (std::uint32_t y = y0; y < y1; ++y)
            for (std::uint32_t x = x0; x < x1; ++x) {
              const int v = sample(c, x, y);
              for (unsigned b = 0; b < bytes; ++b)
                tile.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
            }
        ok = opj_write_tile(codec, ty * tw + tx, tile.data(), static_cast<OPJ_UINT32>(tile.size()),
                            stream);
      }
  } else if (ok) {
    ok = opj_encode(codec, stream);
  }
  ok = ok && opj_end_compress(codec, stream);
  opj_stream_destroy(stream);
  opj_destroy_codec(codec);
  opj_image_destroy(image);
  return ok;
}

}  // namespace jp2write
