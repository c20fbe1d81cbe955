// A HEIF file libheif has encoded, as bytes in memory.
#pragma once

#include <libheif/heif.h>

#include <cstdint>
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

}  // namespace heiffix
