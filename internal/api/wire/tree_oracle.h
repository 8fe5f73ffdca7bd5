// For tests and fuzz targets only: the value trees the search family's
// records and field trees were turned into before they had writers, kept
// as the oracle the writers' bytes are compared with.
#pragma once

#include <string>
#include <vector>

#include "api/wire/hex.h"
#include "quillmora/analysis/multisearch.h"
#include "quillmora/analysis/search.h"
#include "quillmora/analysis/strings.h"
#include "quillmora/kit/json.h"
#include "quillmora/parsers/field.h"

namespace quillmora::api::wire::oracle {

namespace json = kit::json;
using analysis::MultiSearchResult;
using analysis::SearchHit;
using analysis::StringItem;
using parsers::Field;

// The members go in as offset, length, sample, while the writer emits length first. The two agree
// because the encoded map comes out in ascending key order, whatever the order of insertion.
inline json::Value HitTree(const SearchHit& h) {
  json::Map m;
  m.emplace("offset", h.Offset);
  m.emplace("length", h.Length);
  m.emplace("sample", h.Sample.str());
  return json::Value(std::move(m));
}

inline json::Value StringTree(const StringItem& s) {
  json::Map m;
  m.emplace("offset", s.Offset);
  m.emplace("length", s.Length);
  m.emplace("encoding", s.Encoding);
  m.emplace("value", s.Value);
  return json::Value(std::move(m));
}

// An empty row still gets a "bytes" member holding an empty list, as in the writer.
inline json::Value RowTree(const HexRow& r) {
  json::Array cells;
  for (const auto& b : r.bytes) cells.emplace_back(b);
  json::Map m;
  m.emplace("ascii", r.ascii);
  m.emplace("bytes", std::move(cells));
  m.emplace("hex", r.hex);
  m.emplace("offset", r.offset);
  return json::Value(std::move(m));
}

// Builds both views of the hits in one pass over the queries, where the writer needs two passes
// because it cannot go back in its output.
inline json::Value MultiTree(const MultiSearchResult& r) {
  json::Array all, query_maps;
  for (const auto& q : r.Queries) {
    json::Array maps;
    for (const auto& h : q.Hits) {
      json::Value m = HitTree(h);
      m.as_map().emplace("mode", q.Query.Mode);
      m.as_map().emplace("query", q.Query.Query);
      m.as_map().emplace("name", q.Query.Mode + ":" + q.Query.Query);
      // "all" takes a copy first and the query's own list then takes the original by move.
      // Swapped, "all" would receive a moved-from value.
      all.push_back(m);
      maps.push_back(std::move(m));
    }
    json::Map qm;
    qm.emplace("mode", q.Query.Mode);
    qm.emplace("query", q.Query.Query);
    // The count has to be read before the list is moved into the map below, and likewise for the
    // total after the loop.
    qm.emplace("count", static_cast<int64_t>(maps.size()));
    qm.emplace("hits", std::move(maps));
    query_maps.emplace_back(std::move(qm));
  }
  json::Map out;
  out.emplace("total", static_cast<int64_t>(all.size()));
  out.emplace("all", std::move(all));
  out.emplace("queries", std::move(query_maps));
  return json::Value(std::move(out));
}

// The field tree's map form, iterative like the writer.
inline json::Value FieldTree(const Field& root) {
  struct Frame {
    const Field* node;
    size_t next = 0;
    json::Array kids;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{&root, 0, {}});
  for (;;) {
    Frame& top = stack.back();
    if (top.next < top.node->Children.size()) {
      const Field* child = &top.node->Children[top.next++];
      stack.push_back(Frame{child, 0, {}});
      continue;
    }
    const Field& n = *top.node;
    json::Map m;
    m.emplace("name", n.Name);
    m.emplace("type", std::string(n.Type));
    m.emplace("offset", n.Offset);
    m.emplace("length", n.Length);
    m.emplace("value", n.Value);
    if (!n.Note.empty()) m.emplace("note", n.Note.str());
    if (!top.kids.empty()) m.emplace("children", std::move(top.kids));
    stack.pop_back();
    if (stack.empty()) return json::Value(std::move(m));
    stack.back().kids.emplace_back(std::move(m));
  }
}

}  // namespace quillmora::api::wire::oracle
