// The carve walk: rows in order, candidates before the range, magic-only
// rows, the cap on hits and on items, cancellation and search errors.
#include "quillmora/analysis/carve.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/analysis/test_support.h"
#include "quillmora/kit/limits.h"

namespace quillmora::analysis {
namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;
using testing::TempFiles;

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string Png() {
  return "\x89PNG\r\n\x1a\n"s + Be32(13) + "IHDR" + std::string(17, '\x01') + Be32(0) + "IEND" + "\xae\x42\x60\x82";
}

std::string Gzip(const std::string& data) { return testing::GzipMember(data, 6); }

class CarveTest : public ::testing::Test {
 protected:
  std::vector<CarveItem> Run(const std::string& bytes, int64_t start = 0, int64_t length = -1, int64_t max = 0) {
    auto doc = files_.Doc(bytes);
    if (!doc) return {};
    auto items = Carve(*doc, start, length, max);
    EXPECT_TRUE(items.has_value()) << (items ? "" : items.error().message());
    return items ? *items : std::vector<CarveItem>{};
  }
  TempFiles files_;
};

TEST_F(CarveTest, TableRows) {
  const auto rows = CarveSignatures();
  ASSERT_EQ(rows.size(), 25u);
  EXPECT_EQ(rows[8].Name, "gzip");
  EXPECT_EQ(rows[18].Magic, "SQLite format 3\0"sv);
  EXPECT_EQ(rows[11].Magic.size(), 7u);
  EXPECT_EQ(rows[24].MagicOffset, 4);
  int magic_only = 0;
  for (const auto& r : rows) magic_only += r.MagicOnly;
  EXPECT_EQ(magic_only, 13);
}

TEST_F(CarveTest, OnePng) {
  const std::string png = Png();
  const auto items = Run(std::string(100, '\0') + png + std::string(50, '\0'));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (CarveItem{"png", "png", 100, static_cast<int64_t>(png.size()), 0.95, CarveStatus::Valid, 0}));
  EXPECT_EQ(CarveStatusName(items[0].Status), "valid");
}

TEST_F(CarveTest, CandidateBeforeTheRangeIsSkipped) {
  const std::string mp4 = Be32(16) + "ftypisom" + std::string(4, '\0');
  EXPECT_TRUE(Run("ab" + mp4, 4).empty());  // "ftyp" at 6, its box would start at 2
  const auto items = Run("ab" + mp4, 2);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Kind, "mp4");
  EXPECT_EQ(items[0].Offset, 2);
  EXPECT_EQ(items[0].Length, 16);
}

TEST_F(CarveTest, MagicOnlyAndDroppedCandidates) {
  // An ELF whose section table lies beyond the range end; a ZIP without an
  // end record (dropped); two "fLaC".
  std::string elf = "\x7f" "ELF\x02\x01"s + std::string(34, '\0');
  elf += std::string("\x00\x10\x00\x00\x00\x00\x00\x00", 8) + std::string(10, '\0') + "\x40\x00\x05\x00"s;
  elf.resize(64, '\0');
  const auto items = Run(elf + "PK\x03\x04 no end record fLaC fLaC");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0], (CarveItem{"elf", "elf", 0, 0, 0.3, CarveStatus::MagicOnly, 6}));
  EXPECT_EQ(CarveStatusName(items[0].Status), "magic-only");
  EXPECT_EQ(items[1].Kind, "flac");
  EXPECT_EQ(items[2].Kind, "flac");
  EXPECT_EQ(items[2].Offset, 64 + 24);
  EXPECT_EQ(items[2].SigIndex, 22);
}

TEST_F(CarveTest, CapEndsAfterAValidItem) {
  const std::string png = Png();
  const auto items = Run(png + png + png + "fLaC", 0, -1, 2);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].Offset, static_cast<int64_t>(png.size()));

  // Five "MZ": two hits searched, both magic-only; the gzip item then ends
  // the carve with three items.
  const std::string gz = Gzip("some text that compresses");
  const auto mixed = Run("MZ..MZ..MZ..MZ..MZ.." + gz + "fLaC", 0, -1, 2);
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed[0].Kind, "mz");
  EXPECT_EQ(mixed[1].Offset, 4);
  EXPECT_EQ(mixed[2], (CarveItem{"gzip", "gz", 20, static_cast<int64_t>(gz.size()), 0.9, CarveStatus::Valid, 8}));
}

TEST_F(CarveTest, RangeAndOrder) {
  const std::string png = Png();
  const std::string doc = png + "GIF89a" + std::string(7, '\0') + ";" + png;
  const auto all = Run(doc);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Offset, 0);
  EXPECT_EQ(all[1].Offset, static_cast<int64_t>(png.size()) + 14);
  EXPECT_EQ(all[2].Kind, "gif89a");
  // A range that ends inside the second PNG's chunks does not confirm it;
  // the range's length reaches past the end without harm.
  const auto cut = Run(doc, 1, static_cast<int64_t>(png.size()) + 30);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].Kind, "gif89a");
  EXPECT_EQ(Run(doc, 0, static_cast<int64_t>(doc.size()) + 100).size(), 3u);
}

// Inside the document the rows are counted in one pass first; a range
// that reaches past the end is searched row by row as it is. Both give the
// same items, magics across the 1 MiB chunk boundaries and caps included.
TEST_F(CarveTest, CountedRowsEqualRowByRowSearch) {
  std::mt19937 rng(99);
  std::string doc(3 << 20, '\0');
  for (char& c : doc) c = static_cast<char>(rng() % 4 == 0 ? 'M' : rng());
  // Magics across the chunk boundaries at 1, 2 and 3 MiB.
  doc.replace((1 << 20) - 5, 16, "SQLite format 3\0"s);
  doc.replace((2 << 20) - 4, 8, Png().substr(0, 8));
  doc.replace((3 << 20) - 1, 1, "M");
  doc += "Z" + std::string(200, '\xa0');
  auto d = files_.Doc(doc);
  ASSERT_TRUE(d);
  const int64_t size = d->Size();
  for (int64_t cap : {1, 2, 3, 5, 300, 0}) {
    SCOPED_TRACE(cap);
    auto counted = Carve(*d, 0, size, cap);
    auto searched = Carve(*d, 0, size + 1, cap);
    ASSERT_TRUE(counted && searched);
    EXPECT_EQ(*counted, *searched);
    EXPECT_FALSE(counted->empty());
    if (cap == 0) {
      EXPECT_TRUE(std::ranges::any_of(*counted, [](const CarveItem& it) { return it.Offset == (1 << 20) - 5; }));
      EXPECT_TRUE(std::ranges::any_of(*counted, [](const CarveItem& it) { return it.Offset == (3 << 20) - 1; }));
    }
  }
}

// The same over real files: the shared libraries of this machine, 8 MiB of
// them end to end, with the tool's cap, the overview's and the engine's.
TEST_F(CarveTest, OnePassEqualsRowByRowSearchOnLibraries) {
  std::vector<std::filesystem::path> libs;
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/x86_64-linux-gnu")) {
    if (e.is_regular_file() && !e.is_symlink() && e.path().filename().string().find(".so") != std::string::npos) {
      libs.push_back(e.path());
    }
  }
  std::sort(libs.begin(), libs.end());
  std::string doc;
  for (const auto& p : libs) {
    if (doc.size() >= (size_t{8} << 20)) break;
    std::ifstream in(p, std::ios::binary);
    doc.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (doc.size() < (size_t{1} << 20)) GTEST_SKIP() << "too few shared libraries";
  doc.resize(std::min(doc.size(), size_t{8} << 20));
  auto d = files_.Doc(doc);
  ASSERT_TRUE(d);
  const int64_t size = d->Size();
  for (int64_t cap : {128, 256, 0, 100000000}) {
    SCOPED_TRACE(cap);
    auto one_pass = Carve(*d, 0, size, cap);
    auto searched = Carve(*d, 0, size + 1, cap);
    ASSERT_TRUE(one_pass && searched);
    EXPECT_EQ(*one_pass, *searched);
    EXPECT_GT(one_pass->size(), 10u);
  }
}

TEST_F(CarveTest, Failures) {
  auto doc = files_.Doc("PK\x03\x04");
  ASSERT_TRUE(doc);
  Context ctx;
  ctx.Cancel();
  auto cancelled = CarveContext(ctx, *doc, 0, -1, 0);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  // The list ceiling holds whatever max asks for.
  auto flacs = files_.Doc("fLaC fLaC fLaC fLaC");
  ASSERT_TRUE(flacs);
  kit::SetMaxListItemsForTest(3);
  auto many = Carve(*flacs, 0, -1, 1000);
  const std::string too_many = kit::TooManyItems().message();
  kit::SetMaxListItemsForTest(0);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().message(), too_many);
  EXPECT_EQ(Carve(*flacs, 0, -1, 1000)->size(), 4u);
  auto outside = Carve(*doc, 10, 5, 0);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "range start out of bounds");
}

}  // namespace
}  // namespace quillmora::analysis
