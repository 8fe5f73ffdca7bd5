// Opens and walks a fuzzed squashfs image, and checks the listing: sorted
// by path, every path absolute, within the entry cap.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "quillmora/squashfs/squashfs.h"
#include "quillmora/testkit/fuzzing.h"

using namespace quillmora;

namespace {

// One file, rewritten with each input.
const std::string& BackingFile() {
  static const std::string path = testkit::UnlinkedScratchFile("quillmora-squashfs-fuzz");
  return path;
}

using quillmora::testkit::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  testkit::RewriteFile(BackingFile(), data, size);
  auto doc = document::Document::Open(BackingFile());
  if (!doc) abort();
  auto fs = squashfs::Open(**doc);
  if (!fs) return 0;
  Check(!fs->CompressionName().empty(), "an empty compressor name");
  auto list = fs->Walk();
  if (!list) return 0;
  Check(!list->empty() && list->size() <= 1048576, "a listing outside its bounds");
  Check(std::is_sorted(list->begin(), list->end(),
                       [](const squashfs::Entry& a, const squashfs::Entry& b) { return a.Path < b.Path; }),
        "an unsorted listing");
  for (const squashfs::Entry& e : *list) Check(!e.Path.empty() && e.Path[0] == '/', "a relative path");
  return 0;
}
