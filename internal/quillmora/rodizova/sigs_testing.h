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
#include "quillmora/testkit/builders.h"

namespace quillmora::rodizova::sigtest {

using kit::Bytes;

// Byte builders (B, Put, PutLE, PutBE, Cat) of every package's tests.
using testkit::B;
using testkit::Cat;
using testkit::Put;
using testkit::PutBE;
using testkit::PutLE;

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
