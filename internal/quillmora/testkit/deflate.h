// Deflated test streams made with zlib (the test program links zlib): raw
// DEFLATE, zlib or gzip by the window bits, at the best ratio.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include "quillmora/kit/bytes.h"

namespace quillmora::testkit {

// Deflates in with the given window bits (15 zlib, -15 raw, 31 gzip), with
// a preset dictionary when dict is given.
inline kit::Bytes Deflate(kit::ByteView in, int bits, const kit::Bytes* dict = nullptr) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, bits, 9, Z_DEFAULT_STRATEGY), Z_OK);
  if (dict != nullptr) deflateSetDictionary(&zs, dict->data(), static_cast<uInt>(dict->size()));
  kit::Bytes out(deflateBound(&zs, static_cast<uLong>(in.size())) + 64);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  out.shrink_to_fit();
  deflateEnd(&zs);
  return out;
}

}  // namespace quillmora::testkit
