// Records made from fuzzed bytes (texts of any bytes, integers of any
// value, field trees of any shape) are written by their writers to the same
// bytes as the value trees they used to become (a field tree's count of its
// bytes is their number), and a list reply turned back into a value tree
// encodes to those bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "api/reply.h"
#include "api/wire/field.h"
#include "api/wire/search.h"
#include "api/wire/tree_oracle.h"

using namespace quillmora;
using namespace quillmora::api::wire;
namespace json = kit::json;

namespace {

template <class T>
std::string Direct(void (*write)(json::Writer&, const T&), const T& v) {
  std::string out;
  json::Writer w(out);
  write(w, v);
  if (!w.ok()) abort();
  return out;
}

std::string Tree(const json::Value& v) {
  auto s = json::Encode(v);
  if (!s) abort();
  return *s;
}

void Same(const std::string& a, const std::string& b) {
  if (a != b) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Integers from the first 16 bytes, texts from the rest split at NUL.
  int64_t a = 0, b = 0;
  if (in.size() >= 16) {
    std::memcpy(&a, in.data(), 8);
    std::memcpy(&b, in.data() + 8, 8);
    in.remove_prefix(16);
  }
  std::vector<std::string> texts;
  while (texts.size() < 64) {
    const size_t nul = in.find('\0');
    texts.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }

  std::vector<analysis::SearchHit> hits;
  analysis::MultiSearchResult multi;
  parsers::Field root("root", "container", a, b);
  std::vector<parsers::Field*> path{&root};
  for (size_t i = 0; i < texts.size(); i++) {
    const std::string& t = texts[i];
    const int64_t x = i % 2 ? a : b, y = i % 3 ? b : a;
    analysis::SearchHit h{x, y, t};
    Same(Direct(WriteSearchHit, h), Tree(oracle::HitTree(h)));
    hits.push_back(h);
    analysis::StringItem s{y, x, t, t};
    Same(Direct(WriteStringItem, s), Tree(oracle::StringTree(s)));
    HexRow row{x, t, {t, t}, t};
    Same(Direct(WriteHexRow, row), Tree(oracle::RowTree(row)));
    multi.Queries.push_back({{t, t}, std::vector<analysis::SearchHit>(hits.begin() + static_cast<long>(i / 2), hits.end())});
    // The tree's shape follows the texts: an odd length goes a level down,
    // an empty text back up.
    parsers::Field& parent = *path.back();
    parent.Children.emplace_back(t, "bytes", x, y, t, i % 4 ? "" : t);
    if (t.size() % 2 == 1) path.push_back(&parent.Children.back());
    if (t.empty() && path.size() > 1) path.pop_back();
  }
  const std::string field = Direct(WriteField, root);
  Same(field, Tree(oracle::FieldTree(root)));
  if (FieldJSONSize(root) != field.size()) abort();
  Same(Direct(WriteMultiSearch, multi), Tree(oracle::MultiTree(multi)));

  const api::Reply reply = api::ListReply("hits", hits, WriteSearchHit);
  std::string direct;
  {
    json::Writer w(direct);
    reply.Write(w);
  }
  auto back = reply.ToValue();
  if (!back) abort();
  Same(Tree(*back), direct);
  return 0;
}
