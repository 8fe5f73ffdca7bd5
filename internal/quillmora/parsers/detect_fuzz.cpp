// Runs detection and every parser by its kind over a fuzzed document held
// in memory (its bytes laid as patches over a file of zeros), and checks the
// trees: a container root at 0, a type on every node with children, no
// node past the budget.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/parsers/registry.h"
#include "quillmora/testkit/fuzzing.h"

using namespace quillmora;

namespace {

constexpr size_t kMaxDoc = 1 << 16;

// One file of zero bytes for every run: nothing is written per input.
const std::string& BackingFile() {
  static const std::string path = testkit::UnlinkedScratchFile("quillmora-parsers-fuzz", kMaxDoc);
  return path;
}

using quillmora::testkit::Check;

// The ASN.1 tree's root is the document's single element itself when there
// is one; every other root is a container.
void CheckTree(const parsers::Field& root, bool element_root = false) {
  int64_t nodes = 0;
  std::vector<const parsers::Field*> pending{&root};
  while (!pending.empty()) {
    const parsers::Field* f = pending.back();
    pending.pop_back();
    ++nodes;
    // Header fields may name a value without a type (ELF and PE headers);
    // a node that groups others always has one.
    Check(!f->Type.empty() || f->Children.empty(), "a node with children but no type");
    for (const parsers::Field& c : f->Children) pending.push_back(&c);
  }
  Check(nodes <= parsers::kNodeLimit + 1, "more nodes than the budget");
  Check((root.Type == "container" || element_root) && root.Offset == 0, "a root that is not a container at 0");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxDoc) return 0;
  document::Document doc("fuzz.bin", BackingFile(), static_cast<int64_t>(size));
  if (size > 0 && !doc.SetRun(0, kit::ByteView(data, size))) abort();

  auto detected = parsers::DetectAndParse(doc);
  if (detected) CheckTree(detected->Root);
  for (const parsers::ParserRow& row : parsers::ParserRows()) {
    for (std::string_view kind : row.kinds) {
      auto got = parsers::ParseByKind(parsers::ParserRows(), kind, doc);
      if (got) {
        Check(got->Name == row.name, "a kind reported another parser's name");
        CheckTree(got->Root, row.name == "asn1");
      }
    }
  }
  return 0;
}
