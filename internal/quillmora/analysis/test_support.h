// Helpers shared by this package's tests: documents made from bytes in a
// private temporary directory, and the output of Debian tools run on them.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

#include "quillmora/document/document.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::analysis::testing {

using testkit::HaveTool;
using testkit::Run;

// One gzip member holding data, made by zlib.
inline std::string GzipMember(std::string_view data, int level = 6) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

class TempFiles {
 public:
  const std::string& dir() const { return dir_.dir(); }

  std::string Write(const std::string& name, std::string_view bytes) { return dir_.Write(name, bytes); }

  document::DocumentPtr Doc(std::string_view bytes) {
    std::string path = Write("doc" + std::to_string(++n_) + ".bin", bytes);
    auto d = document::Document::Open(path);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
    return d ? *d : nullptr;
  }

 private:
  testkit::TempDir dir_{"quillmora-analysis"};
  int n_ = 0;
};

}  // namespace quillmora::analysis::testing
