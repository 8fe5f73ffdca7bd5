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
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/bytes.h"
#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/rows.h"
#include "quillmora/rodizova/scanner.h"
#include "quillmora/rodizova/types.h"
#include "quillmora/testkit/builders.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::rodizova::sigtest {

using kit::Bytes;

// Byte builders (B, Put, PutLE, PutBE, Cat) of every package's tests.
using testkit::B;
using testkit::BEBytes;
using testkit::LEBytes;
using testkit::Cat;
using testkit::Put;
using testkit::PutBE;
using testkit::PutLE;

// The first n bytes.
inline Bytes Head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(n)); }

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

// How many of the row's hits at each occurrence of `magic` in the buffer
// the parser accepts, all asked through one context as a scan asks them
// (the context's counts then tell the work done).
inline int64_t CountAccepted(std::string_view row, const Bytes& data, const Bytes& magic, ScanContext& ctx) {
  ParserFn p = ParserOf(row);
  int64_t n = 0;
  const std::string_view hay(reinterpret_cast<const char*>(data.data()), data.size());
  const std::string_view needle(reinterpret_cast<const char*>(magic.data()), magic.size());
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) {
    if (p(data, static_cast<int64_t>(at), ctx)) ++n;
  }
  return n;
}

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

// ---- Images written by Debian tools (testdata/sigs, made by its
// make_fixtures.sh with what the tool that reads each format says) ----

// Filler of bytes 0xA0..0xBF: no catalogue magic begins there.
inline Bytes FillerBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (uint8_t& c : b) c = static_cast<uint8_t>(0xA0 + rng() % 32);
  return b;
}

inline std::string FixtureDir() { return std::string(QUILLMORA_SOURCE_DIR) + "/internal/quillmora/rodizova/testdata/sigs/"; }

// A fixture's bytes, unpacked when stored xz'd.
inline Bytes FixtureBytes(const std::string& file) {
  const std::string path = FixtureDir() + file;
  if (file.ends_with(".xz")) {
    const std::string raw = testkit::RunOk("xz -dc " + path);
    return Bytes(raw.begin(), raw.end());
  }
  return testkit::ReadBytes(path);
}

struct ToolFixture {
  std::string file, row, how;
  int64_t magic_at = 0, size = -1;
  std::string description;
};

// The rows of expected.tsv that belong to these catalogue rows.
inline std::vector<ToolFixture> ToolFixtures(std::initializer_list<std::string_view> rows) {
  std::vector<ToolFixture> out;
  std::istringstream in(testkit::ReadFile(FixtureDir() + "expected.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    size_t p = 0;
    for (size_t t; (t = line.find('\t', p)) != std::string::npos; p = t + 1) f.push_back(line.substr(p, t - p));
    f.push_back(line.substr(p));
    if (f.size() != 6) continue;
    if (std::find(rows.begin(), rows.end(), f[1]) == rows.end()) continue;
    out.push_back({f[0], f[1], f[2], std::stoll(f[3]), std::stoll(f[4]), f[5]});
  }
  return out;
}

// Each fixture of these rows as the tools describe it: planted in filler
// at an offset and found by a whole scan ("scan"; short rows are tried at
// the buffer's start only, so theirs sit at 0), or, for an image the test
// keeps only the start of, handed to the row's parser at its magic
// ("parse").
inline void RunToolFixtures(std::initializer_list<std::string_view> rows, size_t expected_count) {
  const std::vector<ToolFixture> fixtures = ToolFixtures(rows);
  EXPECT_EQ(fixtures.size(), expected_count);
  std::mt19937 rng(1234);
  const Scanner scanner = New();
  for (const ToolFixture& f : fixtures) {
    SCOPED_TRACE(f.file);
    const Bytes image = FixtureBytes(f.file);
    ASSERT_FALSE(image.empty());
    bool is_short = false;
    for (const SignatureRow* r : CatalogueRows()) {
      if (r->name == f.row) is_short = HasFlag(r->flags, kShort);
    }
    const size_t at = is_short ? 0 : 1000 + rng() % 3000;
    const Bytes doc = Cat({FillerBytes(rng, at), image, FillerBytes(rng, 2000)});
    if (f.how == "parse") {
      const Verdict v = Judge(f.row, doc, static_cast<int64_t>(at) + f.magic_at);
      EXPECT_TRUE(v.ok) << v.text;
      EXPECT_EQ(v.offset, static_cast<int64_t>(at));
      EXPECT_EQ(v.size, f.size);
      EXPECT_EQ(v.text, f.description);
      continue;
    }
    const std::vector<SignatureResult> rs = scanner.Scan(doc);
    auto hit = std::find_if(rs.begin(), rs.end(), [&](const SignatureResult& r) {
      return r.Name == f.row && r.Offset == static_cast<int64_t>(at);
    });
    ASSERT_NE(hit, rs.end());
    if (f.size >= 0) {
      EXPECT_EQ(hit->Size, f.size);
    }
    EXPECT_NE(hit->Description.find(f.description), std::string::npos) << hit->Description;
  }
}

}  // namespace quillmora::rodizova::sigtest
