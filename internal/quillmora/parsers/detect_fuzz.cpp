// Runs detection and every parser by its kind over a fuzzed document, and
// checks the trees: no empty Type, no node past the budget.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/registry.h"

using namespace quillmora;

namespace {

// One file, rewritten with each input: unlinked at once and reached through
// its descriptor, so no run leaves it behind.
const std::string& BackingFile() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/quillmora-parsers-fuzz-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) abort();
    ::unlink(tmpl);
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

void CheckTree(const parsers::Field& root) {
  int64_t nodes = 0;
  std::vector<const parsers::Field*> pending{&root};
  while (!pending.empty()) {
    const parsers::Field* f = pending.back();
    pending.pop_back();
    ++nodes;
    Check(!f->Type.empty(), "a node without a type");
    for (const parsers::Field& c : f->Children) pending.push_back(&c);
  }
  Check(nodes <= parsers::kNodeLimit + 1, "more nodes than the budget");
  Check(root.Type == "container" && root.Offset == 0, "a root that is not a container at 0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  FILE* f = std::fopen(BackingFile().c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) abort();
  if (std::fclose(f) != 0) abort();
  auto doc = document::Document::Open(BackingFile());
  if (!doc) abort();

  auto detected = parsers::DetectAndParse(**doc);
  if (detected) CheckTree(detected->Root);
  for (const parsers::ParserRow& row : parsers::ParserRows()) {
    for (std::string_view kind : row.kinds) {
      auto got = parsers::ParseByKind(parsers::ParserRows(), kind, **doc);
      if (got) {
        Check(got->Name == row.name, "a kind reported another parser's name");
        CheckTree(got->Root);
      }
    }
  }
  return 0;
}
