// Streams decoded piece by piece: a chain fed in pieces of any size answers
// as each step run over the whole output of the one before (bytes, failing
// step and error, the budget's tests between steps included); object-stream
// and cross-reference readers that keep only what they need answer as over
// the whole decoded data; a cancelled call stops inside one inflate; failing
// inflates count against the budget; and the object-header search in
// windows finds what one pass over the file finds.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quillmora/analysis/context.h"
#include "quillmora/kit/text.h"
#include "quillmora/pdf/filters.h"
#include "quillmora/pdf/xref.h"
#include "quillmora/testkit/deflate.h"

namespace quillmora::pdf {
namespace {

using kit::Bytes;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes zlibOf(const Bytes& d) { return testkit::Deflate(d, 15); }
Bytes rawDeflateOf(const Bytes& d) { return testkit::Deflate(d, -15); }

Bytes hexOf(const Bytes& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  Bytes out;
  for (uint8_t c : d) {
    out.push_back(static_cast<uint8_t>(kHex[c >> 4]));
    out.push_back(static_cast<uint8_t>(kHex[c & 15]));
    out.push_back(' ');
  }
  out.push_back('>');
  return out;
}

// A line of text repeated, so that the steps make more than one piece.
Bytes text(size_t n) {
  Bytes out;
  for (size_t i = 0; out.size() < n; ++i) {
    const std::string line = "line " + std::to_string(i) + " of the stream\n";
    out.insert(out.end(), line.begin(), line.end());
  }
  out.resize(n);
  return out;
}

struct Collect final : DecodedSink {
  Bytes got;
  int resets = 0;
  void Push(kit::ByteView piece) override { got.insert(got.end(), piece.begin(), piece.end()); }
  void Reset() override {
    got.clear();
    ++resets;
  }
};

// The chain as whole strings: the budget tested before the stream's bytes
// are taken and before each step, and taken after each.
struct Answer {
  Bytes bytes;
  int64_t step = 0;  // the failing step, or -2 for none
  std::string error;
  bool operator==(const Answer&) const = default;
};
Answer wholeStrings(const Bytes& raw, const DecodeChainSpec& chain, int64_t left) {
  DecodeBudget budget(left);
  auto spent = [&](int64_t step) { return Answer{{}, step, budget.SpentError().message()}; };
  if (!budget.Check()) return spent(-1);
  if (!budget.Take(raw.size())) return spent(-1);
  Bytes data = raw;
  const size_t n = chain.filters.size() + (chain.predictor > 1 ? 1 : 0);
  for (size_t k = 0; k < n; ++k) {
    const auto step = static_cast<int64_t>(k);
    if (!budget.Check()) return spent(step);
    auto next = k < chain.filters.size()
                    ? ApplyFilter(chain.filters[k], data)
                    : ApplyPredictor(data, chain.predictor, chain.columns, chain.colors, chain.bitsPerComponent);
    if (!next) return {{}, step, next.error().message()};
    if (!budget.Take(next->size())) return spent(step);
    data = std::move(*next);
  }
  return {data, -2, ""};
}

Answer inPieces(const Bytes& raw, const DecodeChainSpec& chain, int64_t left, size_t piece) {
  DecodeBudget budget(left);
  Collect sink;
  SetDecodePieceForTest(piece);
  auto r = DecodeChain(raw, chain, sink, budget);
  SetDecodePieceForTest(0);
  if (!r) return {{}, r.error().step, r.error().error.message()};
  return {sink.got, -2, ""};
}

struct ChainCase {
  const char* name;
  Bytes raw;
  DecodeChainSpec chain;
};

std::vector<ChainCase> chainCases() {
  const Bytes t = text(200000);
  Bytes badSum = zlibOf(t);
  badSum.back() ^= 1;
  Bytes cut = zlibOf(t);
  cut.resize(cut.size() / 2);
  // PNG rows of four bytes: tags 0 to 4, then a partial row.
  Bytes rows;
  for (int r = 0; r < 3000; ++r) {
    rows.push_back(static_cast<uint8_t>(r % 5));
    for (int i = 0; i < 4; ++i) rows.push_back(static_cast<uint8_t>(r * 7 + i * 13));
  }
  rows.push_back(1);
  rows.push_back(9);
  Bytes badTag = rows;
  badTag[5 * 100] = 7;
  const Bytes rl = {0x02, 'A', 'B', 'C', 0xFE, 'D', 0x00, 'E', 0x81, 'F', 0x80, 'x'};
  Bytes lzw = {0x80, 0x0B, 0x60, 0x50, 0x22, 0x0C, 0x0C, 0x85, 0x01};
  auto spec = [](std::vector<std::string> f, int64_t predictor = 1, int64_t columns = 1, int64_t colors = 1,
                 int64_t bpc = 8) {
    DecodeChainSpec c;
    c.filters = std::move(f);
    c.predictor = predictor;
    c.columns = columns;
    c.colors = colors;
    c.bitsPerComponent = bpc;
    return c;
  };
  return {
      {"no filter", t, spec({})},
      {"flate", zlibOf(t), spec({"FlateDecode"})},
      {"two flates", zlibOf(zlibOf(t)), spec({"FlateDecode", "Fl"})},
      {"hex then flate", hexOf(zlibOf(t)), spec({"AHx", "FlateDecode"})},
      {"hex odd digit", bytesOf("48 65 6c 6c 6f 4"), spec({"ASCIIHexDecode"})},
      {"ascii85 with lead", bytesOf("<~9jqo^BlbD-BleB1DJ+*+F(f,q/0JhKF<GL>Cj@.4Gp$d7F!,L7@<6@)/0JDEF<G%<+EV:2F!,O<DJ+*.@<*K0@<6L(Df-\\0Ec5e;DffZ(EZee.Bl.9pF\"AGXBPCsi+DGm>@3BB/F*&OCAfu2/AKYi(DIb:@FD,*)+C]U=@3BN#EcYf8ATD3s@q?d$AftVqCh[NqF<G:8+EV:.+Cf>-FD5W8ARlolDIal(DId<j@<?3r@:F%a+D58'ATD4$Bl@l3De:,-DJs`8ARoFb/0JMK@qB4^F!,R<AKZ&-DfTqBG%G>uD.RTpAKYo'+CT/5+Cei#DII?(E,9)oF*2M7/c~>"), spec({"A85"})},
      {"ascii85 lone lead", bytesOf("<9jqo"), spec({"ASCII85Decode"})},
      {"ascii85 bad byte", bytesOf("9jqo!!z"), spec({"ASCII85Decode"})},
      {"ascii85 two bad bytes", bytesOf("9jqo" + std::string(5000, 'y') + "x"), spec({"ASCII85Decode"})},
      {"run length", rl, spec({"RunLengthDecode"})},
      {"run length cut literal", Bytes{0x05, 'A'}, spec({"RL"})},
      {"run length cut run", Bytes{0x02, 'A', 'B', 'C', 0xFE}, spec({"RL"})},
      {"lzw", lzw, spec({"LZWDecode"})},
      {"lzw invalid code", Bytes{0x81, 0x00}, spec({"LZW"})},
      {"flate bad checksum", badSum, spec({"FlateDecode"})},
      {"flate cut short", cut, spec({"FlateDecode"})},
      {"raw deflate", rawDeflateOf(t), spec({"FlateDecode"})},
      {"hex then raw deflate", hexOf(rawDeflateOf(t)), spec({"AHx", "FlateDecode"})},
      {"flate then unsupported", zlibOf(t), spec({"FlateDecode", "CCITTFaxDecode"})},
      {"unknown then hex", hexOf(t), spec({"flatedecode", "AHx"})},
      {"bad hex then flate", bytesOf("zz>"), spec({"AHx", "FlateDecode"})},
      {"image filter", t, spec({"DCTDecode", "JPXDecode"})},
      {"png predictor", zlibOf(rows), spec({"FlateDecode"}, 12, 4)},
      {"png bad tag", zlibOf(badTag), spec({"FlateDecode"}, 12, 4)},
      {"tiff predictor", zlibOf(rows), spec({"FlateDecode"}, 2, 5, 3)},
      {"tiff 16 bits", rows, spec({}, 2, 3, 2, 16)},
      {"bad geometry after a bad checksum", badSum, spec({"FlateDecode"}, 12, 0)},
      {"bad geometry", zlibOf(rows), spec({"FlateDecode"}, 12, 4, 1, 3)},
      {"predictor not supported", zlibOf(rows), spec({"FlateDecode"}, 5, 4)},
  };
}

// Budgets about every point where the whole-string chain tests it: each
// step's running total, one less and one more.
std::vector<int64_t> budgetsFor(const Bytes& raw, const DecodeChainSpec& chain) {
  std::vector<int64_t> out = {int64_t{1} << 40, 0, 1};
  int64_t sum = static_cast<int64_t>(raw.size());
  Bytes data = raw;
  auto around = [&out](int64_t v) {
    for (int64_t d = -1; d <= 1; ++d)
      if (v + d >= 0) out.push_back(v + d);
  };
  around(sum);
  const size_t n = chain.filters.size() + (chain.predictor > 1 ? 1 : 0);
  for (size_t k = 0; k < n; ++k) {
    auto next = k < chain.filters.size()
                    ? ApplyFilter(chain.filters[k], data)
                    : ApplyPredictor(data, chain.predictor, chain.columns, chain.colors, chain.bitsPerComponent);
    if (!next) break;
    sum += static_cast<int64_t>(next->size());
    around(sum);
    around(sum - static_cast<int64_t>(next->size() / 2));
    data = std::move(*next);
  }
  return out;
}

TEST(DecodeChain, PiecesOfAnySizeAnswerAsWholeStrings) {
  for (const ChainCase& c : chainCases()) {
    // A FlateDecode filter that fails as zlib is read again as raw DEFLATE,
    // and its first reading's work counts against the budget: those are
    // compared with a budget that is not reached.
    const std::string_view name = c.name;
    const bool twice = name.find("raw deflate") != name.npos || name.find("bad checksum") != name.npos ||
                       name.find("cut short") != name.npos;
    for (int64_t left : budgetsFor(c.raw, c.chain)) {
      if (twice && left < (int64_t{1} << 40)) continue;
      const Answer want = wholeStrings(c.raw, c.chain, left);
      for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, size_t{0}}) {
        if (piece == 1 && c.raw.size() > 50000) continue;
        const Answer got = inPieces(c.raw, c.chain, left, piece);
        EXPECT_EQ(got.step, want.step) << c.name << " budget " << left << " piece " << piece << ": " << got.error;
        EXPECT_EQ(got.error, want.error) << c.name << " budget " << left << " piece " << piece;
        EXPECT_TRUE(got.bytes == want.bytes) << c.name << " budget " << left << " piece " << piece;
      }
    }
  }
}

// A zlib stream that fails is read again as raw DEFLATE from the stream's
// first byte: the sink is reset first, and only the second reading's bytes
// stay.
TEST(DecodeChain, RawDeflateIsReadAgainFromTheStart) {
  const Bytes t = text(300000);
  DecodeChainSpec chain;
  chain.filters = {"AHx", "FlateDecode"};
  DecodeBudget budget(int64_t{1} << 30);
  Collect sink;
  ASSERT_TRUE(DecodeChain(hexOf(rawDeflateOf(t)), chain, sink, budget).has_value());
  EXPECT_EQ(sink.resets, 1);
  EXPECT_TRUE(sink.got == t);
}

// Every byte an inflate makes counts, also when its stream then fails: a
// file of such streams (a bad checksum after 8 MiB of zeros) spends the
// budget like one whose streams succeed, instead of inflating each for free.
TEST(DecodeChain, FailingInflatesCountAgainstTheBudget) {
  Bytes bomb = zlibOf(Bytes(size_t{8} << 20, 0));
  bomb.back() ^= 1;
  DecodeChainSpec chain;
  chain.filters = {"FlateDecode"};
  DecodeBudget budget(int64_t{20} << 20);
  std::vector<std::string> errors;
  for (int i = 0; i < 4; ++i) {
    Collect sink;
    auto r = DecodeChain(bomb, chain, sink, budget);
    ASSERT_FALSE(r.has_value());
    errors.push_back(r.error().error.message());
  }
  EXPECT_EQ(errors[0], "flate: invalid stored block lengths");
  EXPECT_EQ(errors[1], errors[0]);
  EXPECT_EQ(errors[2], "decoded streams exceed 20 MiB in one file");
  EXPECT_EQ(errors[3], "decoded streams exceed 20 MiB in one file");
  EXPECT_GE(budget.Spent(), int64_t{16} << 20);
}

// A client that leaves during one 64 MiB inflate: the decoding stops at the
// next piece instead of inflating the rest.
TEST(DecodeChain, CancelledInsideOneInflate) {
  const Bytes bomb = zlibOf(Bytes(size_t{64} << 20, 0));
  struct CancelAtFirst final : DecodedSink {
    analysis::Context* ctx = nullptr;
    size_t got = 0;
    void Push(kit::ByteView piece) override {
      got += piece.size();
      ctx->Cancel();
    }
    void Reset() override {}
  };
  analysis::Context ctx;
  const analysis::Context::Scope scope(ctx);
  CancelAtFirst sink;
  sink.ctx = &ctx;
  DecodeChainSpec chain;
  chain.filters = {"FlateDecode", "DCTDecode"};
  DecodeBudget budget(int64_t{1} << 30);
  auto r = DecodeChain(bomb, chain, sink, budget);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error.message(), "context canceled");
  EXPECT_LE(sink.got, size_t{64} << 10);
  EXPECT_LE(budget.Spent(), int64_t{1} << 20);
}

// An object stream's objects as read from its whole decoded data.
std::map<int64_t, std::string> wholeObjStm(const std::string& dec, std::string_view dict, int64_t maxText,
                                           std::string& error) {
  const int64_t n = ParseDictInt(dict, "/N"), first = ParseDictInt(dict, "/First");
  if (!(n > 0 && first > 0 && first < static_cast<int64_t>(dec.size()))) {
    error = "ObjStm: bad /N=" + std::to_string(n) + " /First=" + std::to_string(first);
    return {};
  }
  const std::vector<std::string_view> tokens = kit::Fields(std::string_view(dec).substr(0, size_t(first)));
  if (!(n <= 1048576 && n <= static_cast<int64_t>(tokens.size()) / 2)) {
    error = "ObjStm: header has " + std::to_string(tokens.size()) + " tokens, need " + std::to_string(2 * n);
    return {};
  }
  auto num = [&](size_t k) {
    int64_t v = 0;
    auto parsed = kit::ParseIntBase(tokens[k], 10);
    if (parsed) v = *parsed;
    return v;
  };
  std::map<int64_t, std::string_view> views;
  for (size_t k = 0; k < size_t(n); ++k) {
    const int64_t s = first + num(2 * k + 1);
    const int64_t e = k + 1 < size_t(n) ? first + num(2 * k + 3) : static_cast<int64_t>(dec.size());
    if (s < 0 || e > static_cast<int64_t>(dec.size()) || e < s) continue;
    views[num(2 * k)] = kit::TrimSpace(std::string_view(dec).substr(size_t(s), size_t(e - s)));
  }
  std::map<int64_t, std::string> out;
  for (auto [k, v] : views) {
    if (static_cast<int64_t>(v.size()) > maxText) break;
    maxText -= static_cast<int64_t>(v.size());
    out.emplace(k, v);
  }
  return out;
}

TEST(DecodeObjStm, KeptSpansAnswerAsTheWholeData) {
  struct Case {
    std::string header, body;
    int64_t n;
    int64_t maxText = kMaxDictBytes;
  };
  const std::string body = "<< /A 1 >> [1 2 3]  (text)  << /Type /Page >>\n42 ";
  const Case cases[] = {
      {"10 0 11 10 12 18 ", body, 3},
      {"10 0 11 10 12 18 ", body, 2},
      {"10 0 10 10 10 18 ", body, 3},                    // one number thrice: the last text
      {"10 18 11 10 12 0 ", body, 3},                    // offsets falling: texts skipped
      {"10 -5 11 3 ", body, 2},                          // a text from inside the header
      {"10 -500 11 3 ", body, 2},                        // a text before the data
      {"10 0 11 9999 ", body, 2},                        // ends past the data
      {"10 0 11 5 12 5 13 48 ", body, 4},                // an empty text, and one to the end
      {"10 60 ", body, 1},                               // starts past the end
      {"10 0 11 10 ", body, 3},                          // too few tokens
      {"10 0 11 10 12 18 ", body, 3, 12},                // texts cut by the text budget
      {"10 0 11 10 12 18 " + std::string(300, ' '), body, 3},
      {"10 0", "", 1},                                   // /First past the data
  };
  for (const Case& c : cases) {
    const std::string dec = c.header + c.body;
    const std::string dict = "/N " + std::to_string(c.n) + " /First " + std::to_string(c.header.size()) +
                             " /Filter /FlateDecode";
    std::string wantError;
    const auto want = wholeObjStm(dec, dict, c.maxText, wantError);
    const Bytes packed = zlibOf(bytesOf(dec));
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{0}}) {
      SetDecodePieceForTest(piece);
      DecodeBudget budget(int64_t{1} << 30);
      auto got = DecodeObjStm(packed, dict, budget, c.maxText);
      SetDecodePieceForTest(0);
      if (!wantError.empty()) {
        ASSERT_FALSE(got.has_value()) << c.header;
        EXPECT_EQ(got.error().message(), wantError) << c.header;
        continue;
      }
      ASSERT_TRUE(got.has_value()) << c.header << ": " << got.error().message();
      EXPECT_EQ(*got, want) << c.header << " piece " << piece;
    }
  }
}

// Cross-reference stream sections read in pieces of any size store what
// they store when read whole, with the same error.
TEST(XRefStreamPieces, EntriesAndErrorsAsWhole) {
  struct Case {
    std::string dict;
    Bytes data;
  };
  Bytes entries;
  for (int i = 0; i < 40; ++i) {
    entries.push_back(static_cast<uint8_t>(i % 4));
    entries.push_back(static_cast<uint8_t>(i * 3));
    entries.push_back(static_cast<uint8_t>(i));
  }
  Bytes cut = entries;
  cut.resize(cut.size() - 1);
  const Case cases[] = {
      {"/W [1 1 1] /Size 40", entries},
      {"/W [1 1 1] /Index [5 10 100 10 200 30]", entries},
      {"/W [1 1 1] /Index [5 10 100 40 0 -1]", entries},  // negative pair after the data ran out
      {"/W [1 1 1] /Index [5 10 -1 4 0 2]", entries},     // negative pair while entries remain
      {"/W [1 1 1] /Index [5 10 5 10]", entries},         // the later pair does not override
      {"/W [1 1 1] /Size 40", cut},                       // a partial last entry
      {"/W [0 2 1] /Size 40", entries},
      {"/W [1 2] /Size 40", entries},
      {"/W [1 1 1] /Index [1 2 3]", entries},
      {"/W [1 1 1] /Size -3", entries},
      {"/W [1 1 1] /Size 40 /DecodeParms << /Predictor 12 /Columns 3 >>", entries},
  };
  for (const Case& c : cases) {
    const Bytes packed = zlibOf(c.data);
    const std::string file = "%PDF-1.5\n1 0 obj\n<< /Type /XRef " + c.dict + " /Filter /FlateDecode >>\nstream\n" +
                             std::string(packed.begin(), packed.end()) + "\nendstream\nendobj\nstartxref\n9\n";
    const XRefWalk whole = ParseXRef(file);
    for (size_t piece : {size_t{1}, size_t{2}, size_t{5}}) {
      SetDecodePieceForTest(piece);
      const XRefWalk w = ParseXRef(file);
      SetDecodePieceForTest(0);
      EXPECT_EQ(w.Error, whole.Error) << c.dict;
      ASSERT_EQ(w.Entries.size(), whole.Entries.size()) << c.dict;
      for (size_t i = 0; i < w.Entries.size(); ++i) {
        const XRefEntry &a = w.Entries[i], &b = whole.Entries[i];
        EXPECT_TRUE(a.ObjNum == b.ObjNum && a.Type == b.Type && a.Gen == b.Gen && a.Offset == b.Offset &&
                    a.ObjStmNum == b.ObjStmNum && a.Index == b.Index)
            << c.dict << " entry " << i;
      }
    }
  }
  // Within pieces, the entries are those of a plain reading.
  const Bytes packed = zlibOf(entries);
  const std::string file = "%PDF-1.5\n1 0 obj\n<< /Type /XRef /W [1 1 1] /Index [5 10 100 10] /Filter /FlateDecode >>\nstream\n" +
                           std::string(packed.begin(), packed.end()) + "\nendstream\nendobj\nstartxref\n9\n";
  const XRefWalk w = ParseXRef(file);
  EXPECT_EQ(w.Error, "");
  ASSERT_EQ(w.Entries.size(), 15u);  // types 0, 1 and 2 of the twenty; type 3 stores nothing
  EXPECT_EQ(w.Entries[1].ObjNum, 6);
  EXPECT_EQ(w.Entries[1].Type, 1);
  EXPECT_EQ(w.Entries[1].Offset, 3);
  EXPECT_EQ(w.Entries[1].Gen, 1);
}

// The header search in windows of any size finds the matches of one pass:
// headers across every window edge, long runs of digits and white space,
// "obj" followed by a word character, and the match limit.
TEST(ObjectHeaders, WindowsFindWhatOnePassFinds) {
  const regex::Regex& header = SharedPatterns().header;
  std::vector<std::string> texts = {
      "1 0 obj<<>>endobj 2 0 obj\n<<>>\nendobj",
      "12 0 objx 13 0 obj_ 14 0 obj9 15 0 obj",
      "99999999999999999999999 00000000000000 obj 7\t\r\n\f8\nobj",
      std::string(300, '1') + " " + std::string(200, ' ') + "2 obj " + std::string(100, '3'),
      "1 2 3 4 5 6 obj 7 8 ob 9 10 obj 11 12 oobj 13 14 objobj",
      "\xC3\xA9 1 0 obj\xC3\xA9 2 0 obj\xFF 3 0 obj",
  };
  std::mt19937 rng(29);
  const char* pieces[] = {"1", "23", " ", "\n", "\r\n", "\t", "o", "b", "j", "obj", "objx", " obj", "x", "/", "0 obj",
                          "7 0 obj", "_", "\xC3\xA9", "endobj"};
  for (int i = 0; i < 40; ++i) {
    std::string t;
    const size_t n = 20 + rng() % 200;
    for (size_t k = 0; k < n; ++k) t += pieces[rng() % std::size(pieces)];
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    for (int64_t limit : {int64_t{1} << 20, int64_t{2}}) {
      const auto want = header.FindAllGroups(kit::AsBytes(t), limit);
      for (size_t window = 1; window <= 40; ++window) {
        EXPECT_EQ(FindObjectHeaders(t, limit, window), want) << testing::PrintToString(t) << " window " << window;
      }
      EXPECT_EQ(FindObjectHeaders(t, limit), want);
    }
  }
}

// A cancelled call stops the header search at the next window.
TEST(ObjectHeaders, CancelledSearchStopsBetweenWindows) {
  std::string t;
  for (int i = 0; i < 20000; ++i) t += std::to_string(i) + " 0 obj\n<<>>\nendobj\n";
  analysis::Context ctx;
  const analysis::Context::Scope scope(ctx);
  ctx.Cancel();
  EXPECT_TRUE(FindObjectHeaders(t, kMaxObjects, 4096).empty());
}

}  // namespace
}  // namespace quillmora::pdf
