#include "quillmora/analysis/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmora/analysis/test_support.h"
#include "quillmora/kit/json.h"

namespace quillmora::analysis {
namespace {

using testing::TempFiles;

constexpr int64_t MiB = 1 << 20;

std::string Show(const kit::Result<std::vector<StringItem>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const auto& it : *r) {
    out += it.Encoding + "@" + std::to_string(it.Offset) + "+" + std::to_string(it.Length) + "=" +
           it.Value + "|";
  }
  return out;
}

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

TEST(ExtractStringsTest, RunsCrossChunks) {
  TempFiles tmp;
  // A single-byte run across the 64 KiB walk and a UTF-16 run across the
  // 1 MiB reads are one item each.
  std::string data(2 * MiB + 64, '\0');
  data.replace(65536 - 3, 6, "ABCDEF");
  const std::string wide = U16LE("WIDETEXT");
  data.replace(MiB - 6, wide.size(), wide);
  auto doc = tmp.Doc(data);
  ASSERT_TRUE(doc);
  auto items = ExtractStrings(*doc, 0, -1, 4, {}, 0);
  EXPECT_EQ(Show(items), "ascii@65533+6=ABCDEF|utf16le@" + std::to_string(MiB - 6) + "+16=WIDETEXT|");

  // The UTF-16 passes read in 1 MiB chunks from start: a chunk past the
  // document's end fails, even though the single-byte scan succeeded.
  auto small = tmp.Doc(std::string(100, 'a'));
  ASSERT_TRUE(small);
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
  EXPECT_EQ(Show(ExtractStringsContext(ctx, *doc, 0, -1, 4, {"utf16be"}, 0)),
            "error: context canceled");

  auto items = ExtractStrings(*doc, 0, -1, 4, {}, 0);
  ASSERT_TRUE(items);
  EXPECT_EQ(kit::json::Encode(kit::json::Value(StringItemsToMaps(*items))).value(),
            R"([{"encoding":"ascii","length":7,"offset":0,"value":"abcdefg"}])");
}

}  // namespace
}  // namespace quillmora::analysis
