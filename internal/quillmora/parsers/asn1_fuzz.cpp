// Runs the ASN.1 tree (over the whole input and over a range of it) and the
// certificate listing over a fuzzed document held in memory, and checks the
// trees: nodes within the budget, nesting within the depth limit, every
// element inside its parent's bytes, fields inside the document, and the
// listing's counts matching its fields. OpenSSL's error queue is left
// empty by every call.
#include <openssl/err.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quillmora/parsers/asn1.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/parsers.h"
#include "quillmora/testkit/fuzzing.h"

using namespace quillmora;
using quillmora::testkit::Check;

namespace {

constexpr size_t kMaxDoc = 1 << 16;

const std::string& BackingFile() {
  static const std::string path = testkit::UnlinkedScratchFile("quillmora-asn1-fuzz", kMaxDoc);
  return path;
}

// Elements: each lies inside the content of the element that holds it
// (their lengths as read, so never past the bytes decoded).
void CheckASN1(const parsers::Field& root, int64_t end) {
  struct Item {
    const parsers::Field* f;
    int depth;
  };
  int64_t nodes = 0;
  std::vector<Item> pending{{&root, 0}};
  while (!pending.empty()) {
    const Item it = pending.back();
    pending.pop_back();
    ++nodes;
    const parsers::Field& f = *it.f;
    Check(!f.Type.empty(), "a node without a type");
    Check(f.Offset >= 0 && f.Length >= 0 && f.Offset + f.Length <= end, "an element past the decoded bytes");
    Check(it.depth <= parsers::asn1::kMaxDepth + 2, "nesting past the depth limit");
    for (const parsers::Field& c : f.Children) {
      Check(c.Offset >= f.Offset && c.Offset + c.Length <= f.Offset + f.Length, "a child outside its parent");
      pending.push_back({&c, it.depth + 1});
    }
  }
  Check(nodes <= parsers::kNodeLimit + 1, "more nodes than the budget");
}

void CheckCerts(const parsers::Field& root, int64_t size) {
  Check(root.Name == "Certificates" && root.Offset == 0 && root.Length == size, "a listing root that is not the document");
  int64_t pem = 0, der = 0;
  for (const parsers::Field& f : root.Children) {
    Check(f.Offset >= 0 && f.Length > 0 && f.Offset + f.Length <= size, "a listed field past the document");
    if (f.Type == "pem") ++pem;
    if (f.Type == "der") ++der;
    for (const parsers::Field& c : f.Children) Check(c.Type == "field" && c.Offset == f.Offset, "a certificate detail out of place");
  }
  Check(root.Value == "PEM=" + std::to_string(pem) + " DER=" + std::to_string(der), "counts that do not match the fields");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxDoc) return 0;
  document::Document doc("fuzz.bin", BackingFile(), static_cast<int64_t>(size));
  if (size > 0 && !doc.SetRun(0, kit::ByteView(data, size))) abort();
  const auto n = static_cast<int64_t>(size);

  if (auto whole = parsers::ParseASN1(doc, 0, n)) CheckASN1(*whole, n);
  // A range from the offset the first byte names.
  if (size > 1) {
    const int64_t off = data[0] % n;
    if (auto part = parsers::ParseASN1(doc, off, n - off - (data[1] & 3))) CheckASN1(*part, n);
  }
  // A small budget ends the walks early, wherever they are.
  parsers::NodeBudget small(size > 0 ? data[0] % 16 : 1);
  if (auto cut = parsers::ParseASN1(doc, 0, n, small)) CheckASN1(*cut, n);

  if (auto certs = parsers::ParseCerts(doc)) CheckCerts(*certs, n);
  Check(ERR_peek_error() == 0, "an error left on OpenSSL's queue");
  return 0;
}
