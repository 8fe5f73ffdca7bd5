// Helpers shared by this package's tests: documents made from bytes in a
// private temporary directory, and the output of Debian tools run on them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "quillmora/document/document.h"
#include "quillmora/kit/bytes.h"

namespace quillmora::analysis::testing {

class TempFiles {
 public:
  TempFiles() {
    char tmpl[] = "/tmp/quillmora-analysis-XXXXXX";
    char* d = ::mkdtemp(tmpl);
    if (d != nullptr) dir_ = d;
  }
  ~TempFiles() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;

  const std::string& dir() const { return dir_; }

  std::string Write(const std::string& name, std::string_view bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  document::DocumentPtr Doc(std::string_view bytes) {
    std::string path = Write("doc" + std::to_string(++n_) + ".bin", bytes);
    auto d = document::Document::Open(path);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
    return d ? *d : nullptr;
  }

 private:
  std::string dir_;
  int n_ = 0;
};

// Standard output of a shell command; the test fails when it cannot run.
inline std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline bool HaveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace quillmora::analysis::testing
