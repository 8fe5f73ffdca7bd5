// The overview's slices on a document larger than all of them: the digests
// cover the whole document, the other analyses only their leading slice.
#include "quillmora/analysis/overview.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "quillmora/analysis/test_support.h"

namespace quillmora::analysis {
namespace {

TEST(OverviewTest, LargeDocumentReportsTheCapsUsed) {
  testkit::TempDir dir("quillmora-overview");
  // 100 MiB, sparse: text at the start, one more address past 16 MiB that
  // the indicators must not see, and a gzip member past 64 MiB that carving
  // must not see.
  const int64_t size = int64_t{100} << 20;
  const std::string path = dir.Write("big.bin", "see http://a.example.com/x\n");
  {
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, 20 << 20, SEEK_SET), 0);
    std::fputs("\nhttp://b.example.com/y\n", f);
    ASSERT_EQ(std::fseek(f, 70 << 20, SEEK_SET), 0);
    const std::string gz = testing::GzipMember("late");
    std::fwrite(gz.data(), 1, gz.size(), f);
    std::fclose(f);
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
  }
  auto doc = document::Document::Open(path);
  ASSERT_TRUE(doc);
  auto r = Overview(**doc);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Size, size);
  EXPECT_EQ(r->Name, "big.bin");
  EXPECT_EQ(r->Hashes.Length, size);
  EXPECT_EQ(r->EntropyBytes, 8 << 20);
  EXPECT_EQ(r->StringsBytes, 16 << 20);
  EXPECT_EQ(r->CarveBytes, 64 << 20);
  EXPECT_EQ(r->Entropy.WindowSize, 4096);
  EXPECT_EQ(r->Entropy.Step, 4096);
  EXPECT_EQ(r->IndicatorTotals[0], 1);  // "url": the first address only
  EXPECT_EQ(r->StringsTotal, 1);
  EXPECT_EQ(r->StringsByEncoding, (NameCounts{{"ascii", 1}}));
  EXPECT_EQ(r->CarveTotal, 0);
  EXPECT_EQ(*r, *Overview(**doc));
}

}  // namespace
}  // namespace quillmora::analysis
