// Test support for the signature families: byte builders for hand-made
// headers, a row's parser by name, and a table runner that holds accepted
// and rejected cases alike.
//
//   RunCases({
//       {"plain", "gzip", Gzip(0, 3, Bytes(8, 0)), 0, true, "gzip compressed data, ...", 0, 0, 128},
//       {"OS 14", "gzip", Gzip(0, 14, Bytes(4, 0)), 0, false, "gzip: unknown OS ID 14"},
//   });
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/bytes.h"
#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/rows.h"
#include "quillmora/rodizova/types.h"

namespace quillmora::rodizova::sigtest {

using kit::Bytes;

// The bytes of a text.
inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes `what` at `at`, growing the buffer with zeros as needed.
inline void Put(Bytes& d, size_t at, const Bytes& what) {
  if (d.size() < at + what.size()) d.resize(at + what.size(), 0);
  std::copy(what.begin(), what.end(), d.begin() + static_cast<ptrdiff_t>(at));
}
// The low `n` bytes of `v`, least significant first, at `at`.
inline void PutLE(Bytes& d, size_t at, uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  Put(d, at, b);
}
// The same, most significant first.
inline void PutBE(Bytes& d, size_t at, uint64_t v, int n) {
  Bytes b;
  for (int i = n; i-- > 0;) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  Put(d, at, b);
}
// The parts one after the other.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The parser of the catalogue row of that name (a test failure when the
// catalogue has none).
inline ParserFn ParserOf(std::string_view name) {
  for (const SignatureRow* r : CatalogueRows()) {
    if (r->name == name) return r->parser;
  }
  ADD_FAILURE() << "no row " << name;
  return nullptr;
}

// One call of a row's parser, through a fresh context.
inline ParseOutcome Parse1(std::string_view name, const Bytes& data, int64_t offset) {
  ScanContext ctx(data);
  ParserFn p = ParserOf(name);
  if (p == nullptr) return std::unexpected(Reject("no such row"));
  return p(data, offset, ctx);
}

// A parser's verdict: the description (or the rejection's text) and the
// size, so one table holds accepted and rejected cases.
struct Verdict {
  bool ok = false;
  std::string text;
  int64_t offset = 0;
  int64_t size = 0;
  int confidence = 0;
};
inline Verdict Judge(std::string_view name, const Bytes& data, int64_t offset) {
  ParseOutcome r = Parse1(name, data, offset);
  if (!r) return {false, r.error().Text(), 0, 0, 0};
  return {true, r->Description, r->Offset, r->Size, r->Confidence};
}

struct Case {
  const char* what;
  std::string_view row;
  Bytes data;
  int64_t offset;
  bool ok;
  std::string text;    // description or rejection
  int64_t size = -1;   // checked when not -1
  int64_t at = -1;     // result offset, checked when not -1
  int confidence = -1; // checked when not -1
};

inline void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Verdict v = Judge(c.row, c.data, c.offset);
    EXPECT_EQ(v.ok, c.ok);
    EXPECT_EQ(v.text, c.text);
    if (c.size != -1) {
      EXPECT_EQ(v.size, c.size);
    }
    if (c.at != -1) {
      EXPECT_EQ(v.offset, c.at);
    }
    if (c.confidence != -1) {
      EXPECT_EQ(v.confidence, c.confidence);
    }
  }
}

}  // namespace quillmora::rodizova::sigtest
