// Support for the libFuzzer targets (no gtest here): a scratch file for
// the documents of one process.
#pragma once

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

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

}  // namespace quillmora::testkit
