#include "quillmora/analysis/strings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "quillmora/analysis/test_support.h"
#include "quillmora/kit/json.h"

namespace quillmora::analysis {
namespace {

using testing::TempFiles;

constexpr int64_t MiB = 1 << 20;

// Writes each item as encoding@offset+length=value and closes it with a bar, as in
// "ascii@0+4=abcd|". An empty string means success with no items.
std::string Show(const kit::Result<std::vector<StringItem>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const auto& it : *r) {
    out += it.Encoding + "@" + std::to_string(it.Offset) + "+" + std::to_string(it.Length) + "=" +
           it.Value + "|";
  }
  return out;
}

// Puts a zero byte after each character, which gives the right UTF-16 units for the ASCII text
// used here: "TEST" becomes 8 bytes.
std::string U16LE(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

std::string U16BE(std::string_view s) {
  std::string out;
  for (char c : s) {
    out.push_back('\0');
    out.push_back(c);
  }
  return out;
}

// A min or max of 0 asks for the default, an empty encodings list selects all three scans, and
// length -1 reaches to the document's end.
struct Case {
  const char* name;
  std::string doc;
  int64_t start, length, min;
  std::vector<std::string> encodings;
  int64_t max;
  std::string want;
};

TEST(ExtractStringsTest, Table) {
  TempFiles tmp;
  const std::string nul(1, '\0');
  const std::string test_le = U16LE("TEST") + nul + nul;
  const std::string test_be_odd = nul + U16LE("TEST") + nul + nul;  // 00 54 00 45 ...
  const std::string four = "aaaa" + nul + "bbbb" + nul + "cccc" + nul + "dddd";
  // In "cap tested at any non-printable byte" the zero at 9 ends "bbbb" and fills the list; the
  // zero at 10 ends no run but finds the list full, so "cccc" is never reached. In "run open at
  // end after cap" no byte ends "bbbb", so it is added after the walk without a cap test. A
  // negative start is clipped by the single-byte scan but refused by the UTF-16 passes, and that
  // error discards the items already found.
  const std::vector<Case> cases = {
      {"tab is printable", "abc\tdef" + nul + "xyz", 0, -1, 4, {}, 0, "ascii@0+7=abc\tdef|"},
      {"utf16le", test_le, 0, -1, 4, {}, 0, "utf16le@0+8=TEST|"},
      {"utf16be at even start", test_be_odd, 0, -1, 4, {}, 0, "utf16be@0+8=TEST|"},
      {"utf16le at odd start", test_be_odd, 1, -1, 4, {}, 0, "utf16le@1+8=TEST|"},
      {"utf16 tab not printable", U16LE("ab\tcd"), 0, -1, 2, {"utf16le"}, 0,
       "utf16le@0+4=ab|utf16le@6+4=cd|"},
      {"min default 4", "abc" + nul + "abcd", 0, -1, 0, {"ascii"}, 0, "ascii@4+4=abcd|"},
      {"range ends inside run", "xxabcdefgh", 2, 5, 4, {"ascii"}, 0, "ascii@2+5=abcde|"},
      {"negative length to end", "..abcd", 2, -1, 4, {"ascii"}, 0, "ascii@2+4=abcd|"},
      {"only ascii", "abcd" + nul + nul + U16LE("WXYZ"), 0, -1, 4, {"ascii"}, 0, "ascii@0+4=abcd|"},
      {"unknown names select nothing", "abcdefgh", 0, -1, 4, {"utf8", "ASCII"}, 0, ""},
      {"fixed scan order", "abcd" + nul + nul + U16BE("WXYZ") + nul + nul + U16LE("LLLL"), 0, -1, 4,
       {"utf16be", "utf16le", "ascii"}, 0,
       "ascii@0+4=abcd|utf16le@16+8=LLLL|utf16be@6+8=WXYZ|"},
      // The cap is tested at every run-ending byte, before the run is
      // emitted: one run past the cap is still listed.
      {"cap gives max+1", four, 0, -1, 4, {}, 2, "ascii@0+4=aaaa|ascii@5+4=bbbb|ascii@10+4=cccc|"},
      {"cap tested at any non-printable byte", "aaaa" + nul + "bbbb" + nul + nul + "cccc", 0, -1, 4,
       {}, 2, "ascii@0+4=aaaa|ascii@5+4=bbbb|"},
      {"run open at end after cap", "aaaa" + nul + "bbbb", 0, -1, 4, {"ascii"}, 1,
       "ascii@0+4=aaaa|ascii@5+4=bbbb|"},
      {"utf16 skipped once full", "aaaa" + nul + U16LE("WXYZ") + nul + nul, 0, -1, 4, {}, 1,
       "ascii@0+4=aaaa|"},
      {"utf16 cap", U16LE("AAAA") + nul + nul + U16LE("BBBB") + nul + nul + U16LE("CCCC"), 0, -1, 4,
       {"utf16le"}, 1, "utf16le@0+8=AAAA|utf16le@10+8=BBBB|"},
      {"length 1", "ab", 0, 1, 1, {}, 0, "ascii@0+1=a|"},
      {"length 0", "abcd", 0, 0, 1, {}, 0, ""},
      {"negative start", "abcd", -1, -1, 4, {}, 0, "error: range start out of bounds"},
      {"negative start, ascii only", "abcd", -1, -1, 4, {"ascii"}, 0, "ascii@0+4=abcd|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = tmp.Doc(c.doc);
    ASSERT_TRUE(doc);
    EXPECT_EQ(Show(ExtractStrings(*doc, c.start, c.length, c.min, c.encodings, c.max)), c.want);
  }
}

// The scans written out plainly, one byte or unit at a time over the whole
// range held in memory, with the cap tested where each run ends. The engine
// reads chunks and skips over runs in blocks; both must give the same list.
std::vector<StringItem> Reference(const std::string& d, int64_t start, int64_t length, int64_t min,
                                  int64_t max) {
  // The start must not be negative, since it indexes the string directly. min and max are used as
  // given, without the engine's defaults for 0 or less, so callers pass positive values.
  std::vector<StringItem> out;
  const int64_t size = static_cast<int64_t>(d.size());
  const int64_t end = length < 0 ? size : std::min(size, start + length);
  bool open = false;
  int64_t at = 0;
  std::string text;
  // Closes the open run and lists it if it is long enough. Offset and length are in document
  // bytes, hence the factor of 2 for UTF-16.
  auto emit = [&](const char* enc, int64_t unit) {
    if (open && static_cast<int64_t>(text.size()) >= min) {
      out.push_back(StringItem{at, static_cast<int64_t>(text.size()) * unit, enc, text});
    }
    open = false;
    text.clear();
  };
  auto full = [&] { return static_cast<int64_t>(out.size()) >= max; };
  bool stopped = false;
  for (int64_t i = start; i < end && !stopped; ++i) {
    const auto c = static_cast<uint8_t>(d[static_cast<size_t>(i)]);
    if (c == 0x09 || (c >= 0x20 && c <= 0x7e)) {
      if (!open) open = true, at = i;
      text.push_back(static_cast<char>(c));
    } else {
      // The cap is read before the run is emitted. With max 2, the byte that ends a third run
      // finds the list full, still adds that run and then stops, leaving 3 items.
      stopped = full();
      emit("ascii", 1);
    }
  }
  if (!stopped) emit("ascii", 1);
  for (bool little : {true, false}) {
    // A full list rules out both UTF-16 passes, since the list never shrinks. A stop in one pass
    // does not carry over, so the flag is reset below.
    if (full()) break;
    stopped = false;
    // Units lie at even distances from the start, and an odd byte left at the end belongs to none.
    for (int64_t j = start; j + 1 < end && !stopped; j += 2) {
      const auto a = static_cast<uint8_t>(d[static_cast<size_t>(j)]);
      const auto b = static_cast<uint8_t>(d[static_cast<size_t>(j + 1)]);
      // The bytes 54 00 give 0054 when read as little-endian, which is printable, and 5400 as
      // big-endian, which is not.
      const unsigned u = little ? (a | (b << 8)) : ((a << 8) | b);
      if (u >= 0x20 && u <= 0x7e) {
        if (!open) open = true, at = j;
        text.push_back(static_cast<char>(u));
      } else {
        stopped = full();
        emit(little ? "utf16le" : "utf16be", 2);
      }
    }
    if (!stopped) emit(little ? "utf16le" : "utf16be", 2);
  }
  return out;
}

// Printable runs of many lengths (some across the 4 KiB context blocks and
// the 64 KiB chunks), single and UTF-16 text, separated by short stretches
// of other bytes.
std::string RandomStrings(size_t target, uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  // 1f and 7f lie just outside the printable range 20 to 7E and catch limits that are off by one.
  const char other[] = {'\0', '\n', '\x7f', '\x80', '\xff', '\x1f'};
  std::string d;
  while (d.size() < target) {
    int kind = pick(10);
    // One kind in ten gives 3000 to 72999 characters, enough to cross blocks and at times a whole
    // 64 KiB chunk. The others give 0 to 8, on both sides of the minimum of 4.
    int len = kind == 0 ? 3000 + pick(70000) : pick(9);
    // Kinds 0 to 6 are single-byte text, 7 is little-endian and 8 and 9 are big-endian.
    if (kind < 7) {
      for (int i = 0; i < len; ++i) d.push_back(static_cast<char>(0x20 + pick(0x5f)));
      if (pick(5) == 0) d.push_back('\t');
    } else {
      for (int i = 0; i < len; ++i) {
        char ch = static_cast<char>(0x20 + pick(0x5f));
        if (kind == 7) {
          d += ch, d += '\0';
        } else {
          d += '\0', d += ch;
        }
      }
    }
    // One to three separator bytes change the parity of what follows, so UTF-16 text falls at both
    // even and odd offsets.
    for (int i = 1 + pick(3); i > 0; --i) d.push_back(other[pick(sizeof other)]);
  }
  return d;
}

TEST(ExtractStringsTest, MatchesPlainScanAtEveryCap) {
  TempFiles tmp;
  // A small document where every cap from 1 up lands on every kind of run
  // end, and a large one whose runs cross blocks and chunks.
  for (auto [size, seed] : {std::pair<size_t, uint32_t>{600, 1}, {300000, 2}}) {
    const std::string data = RandomStrings(size, seed);
    auto doc = tmp.Doc(data);
    ASSERT_TRUE(doc);
    const int64_t n = static_cast<int64_t>(data.size());
    const auto all = Reference(data, 0, -1, 1, int64_t{1} << 40);
    // Caps go up to two more than the full count for the whole document, so the uncapped result is
    // covered as well, but to no more than 400 to bound the run time.
    const int64_t most = std::min<int64_t>(static_cast<int64_t>(all.size()) + 2, 400);
    // Start 1 flips the pairing of UTF-16 units. For a document shorter than 4095 bytes the third
    // range starts past its end with a negative length and must give nothing. The odd length 70001
    // crosses a 64 KiB chunk and leaves half a unit over.
    for (auto [start, length] : {std::pair<int64_t, int64_t>{0, -1}, {1, -1}, {4095, n - 5000}, {3, 70001}}) {
      for (int64_t min : {1, 4}) {
        for (int64_t max = 1; max <= most; ++max) {
          SCOPED_TRACE("size " + std::to_string(n) + " start " + std::to_string(start) + " length " +
                       std::to_string(length) + " min " + std::to_string(min) + " max " +
                       std::to_string(max));
          auto got = ExtractStrings(*doc, start, length, min, {}, max);
          ASSERT_TRUE(got) << got.error().message();
          ASSERT_EQ(Show(got), Show(Reference(data, start, length, min, max)));
        }
      }
    }
  }
}

// Binary-like data: runs of every length from 0 to 140 bytes between one
// or two other bytes, so that runs start, end and cross at every place of
// the 64-byte steps of the single-byte scan, with minimums below, at and
// above one step; and a range that starts and ends inside such steps.
TEST(ExtractStringsTest, MatchesPlainScanOnDenseShortRuns) {
  TempFiles tmp;
  std::mt19937 rng(9);
  std::string data;
  while (data.size() < 200000) {
    const uint32_t len = rng() % 8 == 0 ? rng() % 141 : rng() % 9;
    for (uint32_t i = 0; i < len; ++i) data.push_back(static_cast<char>(rng() % 16 == 0 ? '\t' : 0x20 + rng() % 0x5f));
    for (uint32_t i = 1 + rng() % 2; i > 0; --i) data.push_back(static_cast<char>(rng() % 4 == 0 ? 0x7f : rng() % 0x20));
  }
  auto doc = tmp.Doc(data);
  ASSERT_TRUE(doc);
  const int64_t n = static_cast<int64_t>(data.size());
  for (auto [start, length] : {std::pair<int64_t, int64_t>{0, -1}, {37, n - 100}, {65530, 70}}) {
    for (int64_t min : {1, 2, 5, 8, 31, 63, 64, 65, 100, 200}) {
      for (int64_t max : {int64_t{1} << 40, int64_t{1}, int64_t{7}, int64_t{1000}}) {
        SCOPED_TRACE("start " + std::to_string(start) + " min " + std::to_string(min) + " max " + std::to_string(max));
        auto got = ExtractStrings(*doc, start, length, min, {}, max);
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_EQ(Show(got), Show(Reference(data, start, length, min, max)));
      }
    }
  }
}

TEST(ExtractStringsTest, RunsCrossChunks) {
  TempFiles tmp;
  // A single-byte run across the 64 KiB walk and a UTF-16 run across the
  // 1 MiB reads are one item each.
  std::string data(2 * MiB + 64, '\0');
  // Three bytes fall on each side of the edge at 65536, so the run starts at 65533.
  data.replace(65536 - 3, 6, "ABCDEF");
  const std::string wide = U16LE("WIDETEXT");
  // Three units lie before the 1 MiB edge and five after it. The even offset keeps the text
  // aligned with a scan from 0.
  data.replace(MiB - 6, wide.size(), wide);
  auto doc = tmp.Doc(data);
  ASSERT_TRUE(doc);
  auto items = ExtractStrings(*doc, 0, -1, 4, {}, 0);
  EXPECT_EQ(Show(items), "ascii@65533+6=ABCDEF|utf16le@" + std::to_string(MiB - 6) + "+16=WIDETEXT|");

  // The UTF-16 passes read in 1 MiB chunks from start: a chunk past the
  // document's end fails, even though the single-byte scan succeeded.
  auto small = tmp.Doc(std::string(100, 'a'));
  ASSERT_TRUE(small);
  // The second UTF-16 chunk would start at 1048576, far past byte 100. The whole call fails, so
  // the single-byte run is lost too.
  EXPECT_EQ(Show(ExtractStrings(*small, 0, 3000000, 4, {}, 0)), "error: range start out of bounds");
  EXPECT_EQ(Show(ExtractStrings(*small, 0, 3000000, 4, {"ascii"}, 0)),
            "ascii@0+100=" + std::string(100, 'a') + "|");
  EXPECT_EQ(ExtractStrings(*small, 0, 1000000, 4, {}, 0)->size(), 1u);
}

TEST(ExtractStringsTest, LongRunAcrossManyChunks) {
  TempFiles tmp;
  std::string data(3 * 65536 + 17, 'p');
  auto doc = tmp.Doc(data);
  ASSERT_TRUE(doc);
  auto items = ExtractStrings(*doc, 0, -1, 4, {"ascii"}, 0);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  // No byte ends this run, so it is listed only after the walk. Comparing the full value shows
  // that the bytes of all four chunks were joined once and in order.
  EXPECT_EQ((*items)[0].Value, data);
  EXPECT_EQ((*items)[0].Length, static_cast<int64_t>(data.size()));
}

TEST(ExtractStringsTest, CancelledAndMaps) {
  TempFiles tmp;
  auto doc = tmp.Doc("abcdefg");
  ASSERT_TRUE(doc);
  Context ctx;
  ctx.Cancel();
  EXPECT_EQ(Show(ExtractStringsContext(ctx, *doc, 0, -1, 4, {}, 0)), "error: context canceled");
  // Selecting only a UTF-16 pass makes sure that its own context test is reached, as the
  // single-byte scan would otherwise fail first.
  EXPECT_EQ(Show(ExtractStringsContext(ctx, *doc, 0, -1, 4, {"utf16be"}, 0)),
            "error: context canceled");

  auto items = ExtractStrings(*doc, 0, -1, 4, {}, 0);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0], (StringItem{0, 7, "ascii", "abcdefg"}));
}

}  // namespace
}  // namespace quillmora::analysis
