// Helpers shared by the tests of every package: a private temporary
// directory with file helpers, the output of shell commands and Debian
// tools, and byte sequences to fill documents with.
//
// Header-only; reports failures through gtest macros, so only tests include
// it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/bytes.h"

namespace quillmora::testkit {

using kit::Bytes;

// A fresh directory (mkdtemp) under $TMPDIR, or /tmp when that is unset,
// removed with all it holds when the object goes. ok() is false when it could
// not be made (a failure is added).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quillmora") {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = (std::filesystem::path(base != nullptr && *base != '\0' ? base : "/tmp") /
                        (std::string(prefix) + "-XXXXXX"))
                           .string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << tmpl;
      return;
    }
    dir_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }
  // The path of name inside the directory (the file need not exist).
  std::string Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // Writes (truncating) name with data; returns its path.
  std::string Write(std::string_view name, std::string_view data) const {
    const std::string p = Path(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
    return p;
  }
  std::string Write(std::string_view name, const Bytes& data) const {
    return Write(name, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  // Write, then chmod to mode.
  std::string WriteMode(std::string_view name, const Bytes& data, mode_t mode) const {
    const std::string p = Write(name, data);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
    return p;
  }
  // A sparse file of n zero bytes.
  std::string WriteZeros(std::string_view name, uintmax_t n) const {
    const std::string p = Write(name, std::string_view());
    std::filesystem::resize_file(p, n);
    return p;
  }

 private:
  std::string dir_;
};

// A fixture with a fresh temporary directory: tmp_, and its path dir_ once
// SetUp has checked it was made. Fixtures that add their own SetUp call
// this one first.
class TempDirTest : public ::testing::Test {
 protected:
  explicit TempDirTest(std::string_view prefix = "quillmora") : tmp_(prefix) {}
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.dir();
  }

  TempDir tmp_;
  std::string dir_;
};

// The whole content of a file ("" when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline Bytes ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}
// The permission bits of a file.
inline mode_t ModeOf(const std::string& path) { return StatOf(path).st_mode & 07777; }

namespace detail {
// Standard output of cmd run by /bin/sh and its pclose status (-1 when it
// could not start; a failure is added then).
inline std::string Capture(const std::string& cmd, int& status) {
  std::string out;
  status = -1;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return out;
  }
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = ::pclose(p);
  return out;
}
}  // namespace detail

// Standard output of a shell command, whatever its exit status.
inline std::string Run(const std::string& cmd) {
  int status;
  return detail::Capture(cmd, status);
}

// Standard output of a shell command that must succeed (a failure is added
// when it exits non-zero).
inline std::string RunOk(const std::string& cmd) {
  int status;
  std::string out = detail::Capture(cmd, status);
  EXPECT_EQ(status, 0) << cmd;
  return out;
}

// Runs a shell command for its effect; a fatal failure when it exits
// non-zero (check HasFatalFailure or ASSERT_NO_FATAL_FAILURE to stop).
inline void Shell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// The lines of a tool's output, without their line feeds (a last line
// without one counts too).
inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// (offset, matched length) of each line of `grep -obUa <args> <path>` in the
// C locale (nothing when grep finds nothing).
inline std::vector<std::pair<int64_t, int64_t>> GrepHits(const std::string& args,
                                                        const std::string& path) {
  std::vector<std::pair<int64_t, int64_t>> out;
  const std::string text = Run("LC_ALL=C grep -obUa " + args + " " + path);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.emplace_back(std::stoll(std::string(line.substr(0, colon))),
                     static_cast<int64_t>(line.size() - colon - 1));
  }
  return out;
}

// True when the named program is on PATH.
inline bool HaveTool(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// n bytes first, first+step, first+2*step, ... (mod 256).
inline Bytes Seq(size_t n, uint8_t first = 0, uint8_t step = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i * step);
  return b;
}

}  // namespace quillmora::testkit
