// What one parse may decode and walk: the decoding budget shared by all its
// streams, the caps on cross-reference entries stored and read, and the
// call's cancellation.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "quillmora/analysis/context.h"
#include "quillmora/pdf/filters.h"
#include "quillmora/pdf/pdf.h"
#include "quillmora/pdf/xref.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::pdf {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

std::string zlibOf(const std::string& data) {
  uLongf n = compressBound(static_cast<uLong>(data.size()));
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                      static_cast<uLong>(data.size()), 9),
            Z_OK);
  out.resize(n);
  return out;
}

std::string hexOf(const std::string& data) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// An object stream holding object `num` ("<<>>") followed by `pad` spaces,
// its data encoded by the given filters (applied last to first).
std::string objStm(int64_t container, int64_t num, size_t pad, const std::vector<std::string>& filters) {
  std::string data = std::to_string(num) + " 0 <<>>" + std::string(pad, ' ');
  std::string names;
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
    data = *it == "FlateDecode" ? zlibOf(data) : hexOf(data) + ">";
  }
  for (const auto& f : filters) names += "/" + f + " ";
  const std::string first = std::to_string(std::to_string(num).size() + 3);
  return std::to_string(container) + " 0 obj\n<< /Type /ObjStm /N 1 /First " + first + " /Filter [" + names +
         "] /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream\nendobj\n";
}

class BudgetTest : public ::testing::Test {
 protected:
  ~BudgetTest() override { SetDecodeBudgetForTest(0); }
  PDFReport parseOk(const std::string& bytes) {
    auto doc = document::Document::Open(dir_.Write("f.pdf", bytes));
    EXPECT_TRUE(doc.has_value());
    auto r = Parse(**doc);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::move(*r) : PDFReport{};
  }
  static std::vector<int64_t> fromStreams(const PDFReport& r) {
    std::vector<int64_t> out;
    for (const auto& o : r.Objects)
      if (o.Source == "objstm") out.push_back(o.Num);
    return out;
  }
  testkit::TempDir dir_;
};

// Every stream's bytes and every filter's output count; the stream that
// does not fit, and every one after it, is skipped like a stream that
// fails to decode, and the objects of the earlier ones stay.
TEST_F(BudgetTest, ObjectStreamsShareOneDecodingBudget) {
  struct Case {
    const char* name;
    std::vector<std::string> filters;
    int64_t budget;
    std::vector<int64_t> want;
  };
  // Each stream decodes to 1 MiB; hex doubles what it hands over, and two
  // flates decode a few KiB and then the MiB.
  const Case cases[] = {
      {"no budget reached", {"FlateDecode", "FlateDecode"}, 0, {101, 102, 103, 104, 105}},
      {"two flates", {"FlateDecode", "FlateDecode"}, 3 * kMiB + kMiB / 2, {101, 102, 103}},
      {"raw bytes", {}, 3 * kMiB + kMiB / 2, {101, 102, 103}},
      {"hex: raw and decoded", {"ASCIIHexDecode"}, 7 * kMiB, {101, 102}},
      {"hex of hex", {"ASCIIHexDecode", "ASCIIHexDecode"}, 7 * kMiB, {}},
  };
  for (const Case& c : cases) {
    std::string file = "%PDF-1.5\n";
    for (int64_t i = 1; i <= 5; ++i) file += objStm(i, 100 + i, size_t(kMiB) - 10, c.filters);
    file += "startxref\n0\n%%EOF\n";
    SetDecodeBudgetForTest(c.budget);
    const PDFReport r = parseOk(file);
    SetDecodeBudgetForTest(0);
    EXPECT_EQ(fromStreams(r), c.want) << c.name;
  }
}

TEST(DecodeBudget, TakesUntilSpent) {
  DecodeBudget b(3 * kMiB);
  EXPECT_TRUE(b.Check().has_value());
  EXPECT_TRUE(b.Take(size_t(2 * kMiB)).has_value());
  EXPECT_EQ(b.Spent(), 2 * kMiB);
  auto over = b.Take(size_t(kMiB) + 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "decoded streams exceed 3 MiB in one file");
  ASSERT_FALSE(b.Check().has_value());
  EXPECT_EQ(DecodeBudget().Spent(), 0);
}

// The cross-reference walk decodes within the same budget: a stream past it
// ends the walk with the filter's failure, and the newer sections' entries
// stay.
TEST(XRefBudget, StreamPastTheBudgetEndsTheWalk) {
  // Section at A (older): 1 MiB of entries behind FlateDecode. Section at B
  // (newer, in the trailer): 3 entries, /Prev A.
  std::string f = "%PDF-1.5\n";
  const size_t a = f.size();
  const std::string big = zlibOf(std::string(size_t(kMiB), '\x01'));
  f += "1 0 obj\n<< /Type /XRef /W [1 0 0] /Size 1048576 /Filter /FlateDecode >>\nstream\n" + big +
       "\nendstream\nendobj\n";
  const size_t b = f.size();
  f += "2 0 obj\n<< /Type /XRef /W [1 0 0] /Size 3 /Prev " + std::to_string(a) + " >>\nstream\n\x01\x01\x01" +
       "\nendstream\nendobj\nstartxref\n" + std::to_string(b) + "\n%%EOF\n";
  DecodeBudget tight(kMiB);
  const XRefWalk w = ParseXRef(f, tight);
  EXPECT_EQ(w.Error, "xref stream: filter FlateDecode: decoded streams exceed 1 MiB in one file");
  EXPECT_EQ(w.Entries.size(), 3u);
  DecodeBudget enough(2 * kMiB);
  const XRefWalk all = ParseXRef(f, enough);
  EXPECT_EQ(all.Error, "");
  EXPECT_EQ(all.Entries.size(), size_t(kMiB));
}

// At most 1,048,576 entries are stored and 16 times as many read; a chain of
// sections that re-read the same numbers stops at the read cap.
TEST(XRefBudget, EntryCaps) {
  {
    const std::string data(size_t(kMiB) + 5, '\x01');
    std::string f = "%PDF-1.5\n1 0 obj\n<< /Type /XRef /W [1 0 0] /Size 2000000 >>\nstream\n" + data +
                    "\nendstream\nendobj\nstartxref\n9\n%%EOF\n";
    const XRefWalk w = ParseXRef(f);
    EXPECT_EQ(w.Error, "xref: more than 1048576 entries");
    ASSERT_EQ(w.Entries.size(), size_t(kMiB));
    EXPECT_EQ(w.Entries.front().ObjNum, 0);
    EXPECT_EQ(w.Entries.back().ObjNum, kMiB - 1);
  }
  {
    // Seventeen sections of the same 1,048,576 numbers, each one flate of
    // 1 MiB: the seventeenth reads past the cap.
    const std::string packed = zlibOf(std::string(size_t(kMiB), '\x01'));
    std::string f = "%PDF-1.5\n";
    size_t prev = 0;
    for (int i = 0; i < 17; ++i) {
      const size_t at = f.size();
      f += std::to_string(i + 1) + " 0 obj\n<< /Type /XRef /W [1 0 0] /Size 1048576 /Filter /FlateDecode" +
           (prev ? " /Prev " + std::to_string(prev) : std::string()) + " >>\nstream\n" + packed +
           "\nendstream\nendobj\n";
      prev = at;
    }
    f += "startxref\n" + std::to_string(prev) + "\n%%EOF\n";
    const XRefWalk w = ParseXRef(f);
    EXPECT_EQ(w.Error, "xref: more than 16777216 entries read");
    EXPECT_EQ(w.Entries.size(), size_t(kMiB));
  }
}

// The classical entry test is written out by hand for speed; it must agree
// with the shared entry expression on every window.
TEST(XRefBudget, ClassicalEntriesMatchTheSharedExpression) {
  const std::string windows[] = {
      "0000000009 00000 n \n", "0000000009 00000 f\r\n", "0000000009\t00000\tn\n\n",
      "0000000009 00000 x \n", "000000009 00000 n  \n",  "00000000091 0000 n \n",
      "0000000009 000001 n\n", "0000000009  00000  n",   "0000000009 00000n  \n",
      "0000000009\f00000\rf \n", "0000000009\v00000 n \n", "000000000a 00000 n \n",
      "0000000009 00000   n",    "0000000009 00000    ",   "0000000009          ",
  };
  const auto& entry = SharedPatterns().entry;
  for (const std::string& w : windows) {
    ASSERT_EQ(w.size(), 20u) << w;
    const std::string f = "%PDF-1.4\nxref\n7 1\n" + w + "trailer\nstartxref\n9\n";
    const XRefWalk walk = ParseXRef(f);
    auto m = entry.FindGroups(kit::AsBytes(w));
    if (m.size() < 4) {
      EXPECT_TRUE(walk.Entries.empty()) << testing::PrintToString(w);
      continue;
    }
    ASSERT_EQ(walk.Entries.size(), 1u) << testing::PrintToString(w);
    const XRefEntry& e = walk.Entries[0];
    EXPECT_EQ(e.ObjNum, 7);
    EXPECT_EQ(e.Type, w[static_cast<size_t>(m[3].begin)] == 'n' ? 1 : 0) << testing::PrintToString(w);
    EXPECT_EQ(e.Offset, 9);
    EXPECT_EQ(e.Gen, 0);
  }
}

// The classical subsection loop read with the shared expressions, as the
// reference for the hand-written header test: the entries stored (number,
// type, offset), and the error.
std::pair<std::vector<std::vector<int64_t>>, std::string> referenceTable(std::string_view section) {
  const Patterns& P = SharedPatterns();
  std::vector<std::vector<int64_t>> out;
  std::string_view rest = section.substr(section.find('\n') + 1);
  auto digits = [](std::string_view t, const regex::Span& g) {
    return ParseDigitsSaturated(t.substr(size_t(g.begin), size_t(g.size())));
  };
  for (;;) {
    auto m = P.subsection.FindGroups(kit::AsBytes(rest));
    if (m.size() < 3 || m[0].begin != 0) break;
    const int64_t first = digits(rest, m[1]), count = digits(rest, m[2]);
    const size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) break;
    rest = rest.substr(lf + 1);
    for (int64_t i = 0; i < count; ++i) {
      if (rest.size() < 20) return {out, "xref: truncated subsection"};
      const std::string_view w = rest.substr(0, 20);
      auto e = P.entry.FindGroups(kit::AsBytes(w));
      if (e.size() >= 4) out.push_back({first + i, w[size_t(e[3].begin)] == 'n' ? 1 : 0, digits(w, e[1])});
      rest = rest.substr(20);
    }
  }
  return {out, ""};
}

TEST(XRefBudget, SubsectionHeadersMatchTheSharedExpression) {
  const std::string entry = "0000000009 00000 n \n";
  const std::string sections[] = {
      "7 1\n" + entry,
      "  7 1\n" + entry,
      "7\t\t1  \r\n" + entry,
      "\n\n7 1\n" + entry,
      "7\n1\n" + entry,
      "7 1 \f\n" + entry,
      "7 1 x\n" + entry,
      "7 1x\n" + entry,
      "71\n" + entry,
      "x7 1\n" + entry,
      "7 1\n" + entry + "8 2\n" + entry + entry,
      "7 1\n" + entry + "   \n\n 9 1\n" + entry,
      "7 0\n8 0\n9 1\n" + entry,
      "7 1",
      "7 2\n" + entry,
      "7 3\n" + entry,
      "\v7 1\n" + entry,
  };
  for (const std::string& body : sections) {
    // The section runs to the end of the file.
    const std::string section = "xref\n" + body + "trailer\nstartxref\n9\n";
    const std::string f = "%PDF-1.4\n" + section;
    const XRefWalk w = ParseXRef(f);
    std::vector<std::vector<int64_t>> got;
    for (const auto& e : w.Entries) got.push_back({e.ObjNum, e.Type, e.Offset});
    auto [want, error] = referenceTable(section);
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end(), [](auto& a, auto& b) { return a[0] == b[0]; }), want.end());
    EXPECT_EQ(got, want) << testing::PrintToString(body);
    EXPECT_EQ(w.Error, error) << testing::PrintToString(body);
  }
}

// A trailer's /Prev counts only before the first "startxref" after it.
TEST(XRefBudget, TrailerPrevBeforeStartxref) {
  const std::string table = "xref\n0 1\n0000000000 65535 f \n";
  struct Case {
    std::string trailer, error;
  };
  const Case cases[] = {
      {"trailer << /Prev 99999 >>\nstartxref\n9\n", "xref stream: bad offset"},
      {"trailer << >>\nstartxref\n9\n/Prev 99999\n", ""},
      {"trailer << /Prev 9 >>\nstartxref\n9\n", ""},
      {"trailer << /Prev\n\n99999 >>\nstartxref\n9\n", "xref stream: bad offset"},
      {"trailer << /Prev x 99999 >>\nstartxref\n9\n", ""},
  };
  for (const Case& c : cases) {
    const XRefWalk w = ParseXRef("%PDF-1.4\n" + table + c.trailer);
    EXPECT_EQ(w.Error, c.error) << c.trailer;
    EXPECT_EQ(w.Entries.size(), 1u) << c.trailer;
  }
}

// Chains whose sections each reach a far keyword stop within their caps:
// tables that each read their /Prev past thousands of others, and stream
// sections whose dictionaries all run to one "stream" keyword.
TEST(XRefBudget, ChainsOfSectionsStayWithinTheirCaps) {
  {
    std::string f = "%PDF-1.4\n";
    std::vector<size_t> at;
    for (int i = 0; i < 20000; ++i) {
      at.push_back(f.size());
      f += "xref\n\ntrailer << /Prev " + std::to_string(i ? at[size_t(i) - 1] : 0) + " >>\n";
    }
    f += "startxref\n" + std::to_string(at.back()) + "\n";
    const XRefWalk w = ParseXRef(f);
    EXPECT_EQ(w.Error, "");
    EXPECT_EQ(w.Mode, "table");
  }
  {
    // Each dictionary runs from its "obj" over all later ones to the one
    // "stream" keyword: 40,000 sections of about 2 MB of text each.
    std::string f = "%PDF-1.5\n";
    std::vector<size_t> at;
    for (int i = 0; i < 40000; ++i) {
      at.push_back(f.size());
      f += "1 0 obj << /W [1 0 0] /Prev " + std::to_string(i ? at[size_t(i) - 1] : 0) + " >> ";
    }
    f += "stream\n\x01\nendstream\nstartxref\n" + std::to_string(at.back()) + "\n";
    const XRefWalk w = ParseXRef(f);
    EXPECT_EQ(w.Error, "xref: more than 64 MiB of stream dictionaries");
    EXPECT_EQ(w.Mode, "stream");
  }
}

// An object stream's header is read for its first 2N tokens; the rest of a
// long one is only counted, for the error that names the count.
TEST(XRefBudget, ObjectStreamHeadersKeepTheirFirstTokens) {
  std::string many;
  for (int i = 0; i < 300000; ++i) many += "7 ";
  const std::string head = "10 0 11 5 " + many;
  const std::string text = head + "<<a>> [1 2]";
  const std::string dict = "/N 2 /First " + std::to_string(head.size());
  auto objs = DecodeObjStm(kit::AsBytes(text), dict);
  ASSERT_TRUE(objs.has_value()) << objs.error().message();
  EXPECT_EQ(*objs, (std::map<int64_t, std::string>{{10, "<<a>>"}, {11, "[1 2]"}}));
  auto over = DecodeObjStm(kit::AsBytes(text), "/N 1048577 /First " + std::to_string(head.size()));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "ObjStm: header has 300004 tokens, need 2097154");
}

TEST_F(BudgetTest, CancelledCallReturnsOnlyTheContextError) {
  std::string file = "%PDF-1.5\n" + objStm(1, 7, 100, {"FlateDecode"}) + "startxref\n0\n%%EOF\n";
  auto doc = document::Document::Open(dir_.Write("c.pdf", file));
  ASSERT_TRUE(doc.has_value());
  analysis::Context ctx;
  ctx.Cancel();
  const analysis::Context::Scope scope(ctx);
  auto r = Parse(**doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
  const XRefWalk w = ParseXRef("%PDF-1.4\nxref\n0 1\n0000000000 65535 f \ntrailer\nstartxref\n9\n");
  EXPECT_EQ(w.Error, "context canceled");
  EXPECT_TRUE(w.Entries.empty());
}

}  // namespace
}  // namespace quillmora::pdf
