// The engines against grep and strings on real files: an ELF binary of this
// machine, copies of it laid end to end past the 1 MiB chunk size, and a
// made file of UTF-16 text.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "quillmora/analysis/search.h"
#include "quillmora/analysis/strings.h"
#include "quillmora/analysis/test_support.h"
#include "quillmora/kit/text.h"

namespace quillmora::analysis {
namespace {

using testing::HaveTool;
using testing::Run;
using testing::TempFiles;
using testkit::ReadFile;

constexpr const char* kBinary = "/bin/ls";
constexpr int64_t kNoCap = int64_t{1} << 40;

using testkit::GrepHits;

std::vector<std::pair<int64_t, int64_t>> Pairs(const std::vector<SearchHit>& hits) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& h : hits) out.emplace_back(h.Offset, h.Length);
  return out;
}

// (offset, value) pairs of `strings -a -t d`; the offset is right-aligned in
// seven columns and followed by one blank.
std::vector<std::pair<int64_t, std::string>> StringsOutput(const std::string& args,
                                                           const std::string& path) {
  std::vector<std::pair<int64_t, std::string>> out;
  std::istringstream lines(Run("LC_ALL=C strings -a -t d " + args + " " + path));
  std::string line;
  while (std::getline(lines, line)) {
    size_t i = line.find_first_not_of(' ');
    size_t sp = line.find(' ', i);
    if (i == std::string::npos || sp == std::string::npos) continue;
    out.emplace_back(std::stoll(line.substr(i, sp - i)), line.substr(sp + 1));
  }
  return out;
}

std::vector<std::pair<int64_t, std::string>> Items(const std::vector<StringItem>& items,
                                                   std::string_view encoding) {
  std::vector<std::pair<int64_t, std::string>> out;
  for (const auto& it : items) {
    if (it.Encoding == encoding) out.emplace_back(it.Offset, it.Value);
  }
  return out;
}

class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("grep") || !HaveTool("strings")) GTEST_SKIP() << "grep or strings missing";
    elf_ = ReadFile(kBinary);
    ASSERT_GT(elf_.size(), 1000u);
  }
  std::string elf_;
  TempFiles tmp_;
};

TEST_F(PeersTest, RegexMatchesGrepP) {
  const std::string path = tmp_.Write("elf", elf_);
  auto doc = document::Document::Open(path);
  ASSERT_TRUE(doc);
  for (const char* pattern : {"GLIBC_[0-9.]+", "[a-z]{8,}", "\\b[A-Z][a-z]+ing\\b", "[0-9]+%"}) {
    SCOPED_TRACE(pattern);
    auto hits = SearchRegex(**doc, 0, -1, pattern, kNoCap);
    ASSERT_TRUE(hits) << hits.error().message();
    auto want = GrepHits("-P '" + std::string(pattern) + "'", path);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(Pairs(*hits), want);
  }
}

TEST_F(PeersTest, ByteSearchMatchesGrepFAcrossChunks) {
  // Copies end to end, so that hits fall on and across 1 MiB boundaries.
  std::string big;
  while (big.size() < 3u * (1u << 20)) big += elf_;
  const std::string path = tmp_.Write("big", big);
  auto doc = document::Document::Open(path);
  ASSERT_TRUE(doc);
  for (const std::string& needle : {std::string("GLIBC"), std::string("\x7f" "ELF"),
                                   std::string("\x00\x00\x00\x00\x01", 5)}) {
    SCOPED_TRACE(kit::HexEncode(kit::AsBytes(needle)));
    // A needle that cannot overlap itself, so grep's non-overlapping -o
    // list is the full list.
    const std::string pat = tmp_.Write("needle", needle);
    auto hits = SearchBytes(**doc, 0, -1, kit::AsBytes(needle), kNoCap);
    ASSERT_TRUE(hits) << hits.error().message();
    std::vector<std::pair<int64_t, int64_t>> want;
    if (needle.find('\0') == std::string::npos) {
      want = GrepHits("-F -f " + pat, path);
    } else {
      // grep reads NUL in a pattern file as a line end; ask it in -P form.
      want = GrepHits("-P '\\x00\\x00\\x00\\x00\\x01'", path);
    }
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(Pairs(*hits), want);
  }
}

TEST_F(PeersTest, AsciiStringsMatchStrings) {
  const std::string path = tmp_.Write("elf", elf_);
  auto doc = document::Document::Open(path);
  ASSERT_TRUE(doc);
  for (int min : {4, 8}) {
    SCOPED_TRACE(min);
    auto items = ExtractStrings(**doc, 0, -1, min, {"ascii"}, kNoCap);
    ASSERT_TRUE(items) << items.error().message();
    auto want = StringsOutput("-n " + std::to_string(min), path);
    EXPECT_GT(want.size(), 10u);
    EXPECT_EQ(Items(*items, "ascii"), want);
  }
}

TEST_F(PeersTest, Utf16StringsMatchStrings) {
  // UTF-16 words at even offsets between zero padding and bytes that are no
  // printable unit in either order, with a run across the 1 MiB read size.
  std::string data;
  auto put16 = [&](std::string_view s, bool little) {
    for (char c : s) {
      data.push_back(little ? c : '\0');
      data.push_back(little ? '\0' : c);
    }
  };
  const char* words[] = {"Hello World", "abc", "KERNEL32.DLL", "x", "Settings 1.2", "tiny"};
  for (int round = 0; data.size() < (1u << 20) + 4096; ++round) {
    for (const char* w : words) {
      put16(w, round % 2 == 0);
      data.append(round % 3 == 0 ? std::string(4, '\0') : std::string("\xff\xfe\x00\x00", 4));
    }
    if (data.size() > (1u << 20) - 64 && data.size() < (1u << 20)) {
      data.append(data.size() % 2, '\0');
      put16("ACROSS THE READ BOUNDARY", true);
      data.append(2, '\0');
    }
  }
  const std::string path = tmp_.Write("wide", data);
  auto doc = document::Document::Open(path);
  ASSERT_TRUE(doc);
  // strings reads both alignments (it restarts one byte after a unit that
  // ends a run); the engine reads units at even distances from start, so
  // its runs from start 0 and start 1 together make the list of strings.
  auto even = ExtractStrings(**doc, 0, -1, 4, {"utf16le", "utf16be"}, kNoCap);
  auto odd = ExtractStrings(**doc, 1, -1, 4, {"utf16le", "utf16be"}, kNoCap);
  ASSERT_TRUE(even) << even.error().message();
  ASSERT_TRUE(odd) << odd.error().message();
  for (const auto& [enc, flag] : {std::pair{"utf16le", "-e l"}, std::pair{"utf16be", "-e b"}}) {
    SCOPED_TRACE(enc);
    auto ours = Items(*even, enc);
    auto more = Items(*odd, enc);
    ours.insert(ours.end(), more.begin(), more.end());
    std::sort(ours.begin(), ours.end());
    auto want = StringsOutput(flag, path);
    EXPECT_GT(want.size(), 100u);
    EXPECT_EQ(ours, want);
  }
  // The run laid across the 1 MiB read size is one item.
  bool across = false;
  for (const auto& it : *even) across |= it.Value == "ACROSS THE READ BOUNDARY";
  EXPECT_TRUE(across);
}

}  // namespace
}  // namespace quillmora::analysis
