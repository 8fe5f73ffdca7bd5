// Support for the libFuzzer targets (no gtest here): a scratch file for
// the documents of one process, rewriting it with an input, and the check
// of an invariant.
#pragma once

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace quillmora::testkit {

// A file of `size` zero bytes, unlinked at once and reached through its
// descriptor (the returned /proc/self/fd path), so no run leaves it behind.
// Aborts when it cannot be made. Call it once per process and keep the path.
inline std::string UnlinkedScratchFile(const char* prefix, off_t size = 0) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) abort();
  if (size > 0 && ::ftruncate(fd, size) != 0) abort();
  ::unlink(tmpl.c_str());
  return "/proc/self/fd/" + std::to_string(fd);
}

// Replaces the file's contents with the size bytes at data. Aborts when it
// cannot: a run that went on with stale bytes would fuzz the wrong input.
inline void RewriteFile(const std::string& path, const void* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) abort();
  if (std::fclose(f) != 0) abort();
}

// A broken invariant is a finding: it is named and the run aborts.
inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

}  // namespace quillmora::testkit
