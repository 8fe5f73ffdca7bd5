// Helpers shared by this package's tests: documents made from bytes in a
// private temporary directory, and the output of Debian tools run on them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quillmora/document/document.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::analysis::testing {

using testkit::HaveTool;
using testkit::Run;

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
