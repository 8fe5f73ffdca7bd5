#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "api/wire/field.h"
#include "api/wire/hex.h"
#include "api/wire/search.h"

namespace quillmora::api::wire {

using kit::json::Writer;

void WriteHexRow(Writer& w, const HexRow& r) {
  w.BeginMap();
  w.Key("ascii");
  w.Text(r.ascii);
  w.Key("bytes");
  w.BeginArray();
  for (const auto& b : r.bytes) w.Text(b);
  w.EndArray();
  w.Key("hex");
  w.Text(r.hex);
  w.Key("offset");
  w.Int(r.offset);
  w.EndMap();
}

void WriteSearchHit(Writer& w, const analysis::SearchHit& h) {
  w.BeginMap();
  w.Key("length");
  w.Int(h.Length);
  w.Key("offset");
  w.Int(h.Offset);
  w.Key("sample");
  w.Text(h.Sample);
  w.EndMap();
}

void WriteStringItem(Writer& w, const analysis::StringItem& s) {
  w.BeginMap();
  w.Key("encoding");
  w.Text(s.Encoding);
  w.Key("length");
  w.Int(s.Length);
  w.Key("offset");
  w.Int(s.Offset);
  w.Key("value");
  w.Text(s.Value);
  w.EndMap();
}

void WriteMultiSearch(Writer& w, const analysis::MultiSearchResult& r) {
  // Every hit carries its query, in "all" and in its query's own list.
  auto hit = [&w](const analysis::MultiSearchQuery& q, const std::string& name, const analysis::SearchHit& h) {
    w.BeginMap();
    w.Key("length");
    w.Int(h.Length);
    w.Key("mode");
    w.Text(q.Mode);
    w.Key("name");
    w.Text(name);
    w.Key("offset");
    w.Int(h.Offset);
    w.Key("query");
    w.Text(q.Query);
    w.Key("sample");
    w.Text(h.Sample);
    w.EndMap();
  };
  // The "mode:query" names are built once per query, since each hit needs its name twice: in "all"
  // and in the query's own list.
  std::vector<std::string> names;
  names.reserve(r.Queries.size());
  for (const auto& q : r.Queries) names.push_back(q.Query.Mode + ":" + q.Query.Query);
  int64_t total = 0;
  w.BeginMap();
  w.Key("all");
  w.BeginArray();
  // The writer's state is checked once per query, not per hit. After a failure `total` may fall
  // short, but then the output is of no use anyway.
  for (size_t i = 0; i < r.Queries.size() && w.ok(); i++) {
    for (const auto& h : r.Queries[i].Hits) hit(r.Queries[i].Query, names[i], h);
    total += static_cast<int64_t>(r.Queries[i].Hits.size());
  }
  w.EndArray();
  w.Key("queries");
  w.BeginArray();
  for (size_t i = 0; i < r.Queries.size() && w.ok(); i++) {
    const auto& q = r.Queries[i];
    w.BeginMap();
    w.Key("count");
    w.Int(static_cast<int64_t>(q.Hits.size()));
    w.Key("hits");
    w.BeginArray();
    for (const auto& h : q.Hits) hit(q.Query, names[i], h);
    w.EndArray();
    w.Key("mode");
    w.Text(q.Query.Mode);
    w.Key("query");
    w.Text(q.Query.Query);
    w.EndMap();
  }
  w.EndArray();
  w.Key("total");
  w.Int(total);
  w.EndMap();
}

namespace {

// Appends the fixed text t and the decimal form of v after it.
template <size_t N>
inline void PutNameAndInt(std::string& out, const char (&t)[N], int64_t v) {
  const size_t old = out.size();
  out.resize_and_overwrite(old + (N - 1) + 20, [&](char* d, size_t) {
    std::memcpy(d + old, t, N - 1);
    char* at = d + old + (N - 1);
    return static_cast<size_t>(std::to_chars(at, at + 20, v).ptr - d);
  });
}

template <size_t N>
inline void PutNameAndText(std::string& out, const char (&t)[N], std::string_view v) {
  out.append(t, N - 1);
  kit::json::AppendQuoted(out, v);
}

// A node's JSON around its values, in the order written; the writer and
// the count below take them from here.
constexpr char kOpenWithChildren[] = R"({"children":[)";
constexpr char kLength[] = R"("length":)";
constexpr char kEndChildrenLength[] = R"(],"length":)";
constexpr char kName[] = R"(,"name":)";
constexpr char kNote[] = R"(,"note":)";
constexpr char kOffset[] = R"(,"offset":)";
constexpr char kType[] = R"(,"type":)";
constexpr char kValue[] = R"(,"value":)";

// The walk of a tree in the order of its JSON, with a stack of its own:
// open(node) when a node is first met, between() before each child after
// the first, close(node) once its last child is done; it stops when more()
// is false (checked before each step).
template <class Open, class Between, class Close, class More>
void WalkFieldTree(const parsers::Field& root, Open open, Between between, Close close, More more) {
  struct Frame {
    const parsers::Field* node;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  open(root);
  stack.push_back({&root, 0});
  while (!stack.empty() && more()) {
    Frame& top = stack.back();
    if (top.next < top.node->Children.size()) {
      if (top.next != 0) between();
      const parsers::Field& child = top.node->Children[top.next++];
      open(child);
      stack.push_back({&child, 0});  // `top` is not used past here
      continue;
    }
    close(*top.node);
    stack.pop_back();
  }
}

}  // namespace

void WriteField(Writer& w, const parsers::Field& root) {
  // A node is opened (and its children's list begun) when first met, and
  // closed once its last child is written: "children" sorts before the
  // node's other names.
  if (std::string* raw = w.BeginRaw()) {
    // The nodes' JSON appended straight to the writer's text, as the calls
    // below would write it, without a call per member.
    std::string& out = *raw;
    WalkFieldTree(
        root,
        [&out](const parsers::Field& f) {
          if (f.Children.empty()) {
            out += '{';
          } else {
            out.append(kOpenWithChildren, sizeof kOpenWithChildren - 1);
          }
        },
        [&out] { out += ','; },
        [&out](const parsers::Field& f) {
          if (f.Children.empty()) {
            PutNameAndInt(out, kLength, f.Length);
          } else {
            PutNameAndInt(out, kEndChildrenLength, f.Length);
          }
          PutNameAndText(out, kName, f.Name);
          if (!f.Note.empty()) PutNameAndText(out, kNote, f.Note);
          PutNameAndInt(out, kOffset, f.Offset);
          PutNameAndText(out, kType, f.Type);
          PutNameAndText(out, kValue, f.Value);
          out += '}';
        },
        [&w] {
          w.RawFlush();
          return w.ok();
        });
    return;
  }
  WalkFieldTree(
      root,
      [&w](const parsers::Field& f) {
        w.BeginMap();
        if (!f.Children.empty()) {
          w.Key("children");
          w.BeginArray();
        }
      },
      [] {},
      [&w](const parsers::Field& f) {
        if (!f.Children.empty()) w.EndArray();
        w.Key("length");
        w.Int(f.Length);
        w.Key("name");
        w.Text(f.Name);
        if (!f.Note.empty()) {
          w.Key("note");
          w.Text(f.Note);
        }
        w.Key("offset");
        w.Int(f.Offset);
        w.Key("type");
        w.Text(f.Type);
        w.Key("value");
        w.Text(f.Value);
        w.EndMap();
      },
      [&w] { return w.ok(); });
}

uint64_t FieldJSONSize(const parsers::Field& root) {
  using kit::json::DecimalSize;
  using kit::json::QuotedSize;
  uint64_t n = 0;
  WalkFieldTree(
      root,
      [&n](const parsers::Field& f) { n += f.Children.empty() ? 1 : sizeof kOpenWithChildren - 1; },
      [&n] { n += 1; },
      [&n](const parsers::Field& f) {
        n += (f.Children.empty() ? sizeof kLength : sizeof kEndChildrenLength) - 1 + DecimalSize(f.Length);
        n += sizeof kName - 1 + QuotedSize(f.Name);
        if (!f.Note.empty()) n += sizeof kNote - 1 + QuotedSize(f.Note);
        n += sizeof kOffset - 1 + DecimalSize(f.Offset);
        n += sizeof kType - 1 + QuotedSize(f.Type);
        n += sizeof kValue - 1 + QuotedSize(f.Value);
        n += 1;
      },
      [] { return true; });
  return n;
}

}  // namespace quillmora::api::wire
