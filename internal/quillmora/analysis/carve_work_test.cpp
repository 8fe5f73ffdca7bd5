// The work a carve does over files full of candidates: each is counted
// (validator calls, walk steps, bytes inflated, bytes searched), so a
// storm that made the validators walk, search or inflate once per
// candidate shows as a count that grows with the square of the file.
// Past the run's budgets a candidate fails as one that does not bear its
// format out; before them every answer is the one a fresh probe gives.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/analysis/carve.h"
#include "quillmora/analysis/test_support.h"

namespace quillmora::analysis {
namespace {

using namespace std::string_literals;
using testing::TempFiles;

constexpr int64_t kMiB = 1 << 20;

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string Repeat(const std::string& piece, int64_t size) {
  std::string out;
  out.reserve(static_cast<size_t>(size) + piece.size());
  while (static_cast<int64_t>(out.size()) < size) out += piece;
  out.resize(static_cast<size_t>(size));
  return out;
}

// A gzip member of `n` zero bytes whose CRC is wrong: it inflates in full
// and then fails.
std::string BadCrcMember(size_t n) {
  std::string m = testing::GzipMember(std::string(n, '\0'), 9);
  m[m.size() - 8] = static_cast<char>(m[m.size() - 8] ^ 0xFF);
  return m;
}

class CarveWorkTest : public ::testing::Test {
 protected:
  struct Run {
    std::vector<CarveItem> items;
    CarveWork work;
  };
  Run Carve(const std::string& bytes, int64_t max) {
    Run r;
    auto doc = files_.Doc(bytes);
    if (!doc) return r;
    auto items = CarveContext(Context::Background(), *doc, 0, -1, max, &r.work);
    EXPECT_TRUE(items.has_value()) << (items ? "" : items.error().message());
    if (items) r.items = std::move(*items);
    return r;
  }
  TempFiles files_;
};

// Storms of one magic, carved with a max far above the number of
// candidates: the work stays within a small multiple of the file.
TEST_F(CarveWorkTest, StormsAreLinear) {
  struct Case {
    const char* name;
    std::string piece;
    int64_t candidates;  // per piece
    size_t items;        // in all
  };
  const int64_t size = 4 * kMiB;
  const Case cases[] = {
      // Every APP0 segment length leaps 65 KB, onto another candidate's
      // chain: 16,375 chains of 64 steps, each walked once.
      {"jpeg", "\xff\xd8\xff\xe0"s, 1, 0},
      // A marker walk from every other byte to the end.
      {"jpeg-d8", "\xff\xd8"s, 1, 0},
      // A search for the trailer byte from every candidate, up to 1 MiB.
      {"gif", "GIF89a"s, 1, 0},
      // PNG chunks whose data and CRC are a signature, Ogg pages of no body:
      // a chain from every candidate to the end.
      {"png", Be32(4) + "tEXt\x89PNG\r\n\x1a\n"s, 1, 0},
      {"ogg", "OggS\x00\x02"s + std::string(20, '\0') + "\x01\x00"s, 1, 0},
      // Magic-only candidates that fail at once.
      {"mz", "MZ"s, 1, static_cast<size_t>(size / 2)},
      // A gzip header whose deflate data is bad at once.
      {"gzip", "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"s, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Run r = Carve(Repeat(c.piece, size), 100000000);
    const int64_t pieces = size / static_cast<int64_t>(c.piece.size());
    EXPECT_GE(r.work.Candidates, pieces * c.candidates - 1);
    EXPECT_LE(r.work.Candidates, (pieces + 1) * c.candidates + 1);
    EXPECT_LE(r.work.Steps, 2 * size);
    EXPECT_LE(r.work.Scanned, 3 * size);
    EXPECT_EQ(r.items.size(), c.items);
  }
}

// Chains that end at a length: each candidate joins the chain of the one
// before it and is confirmed up to the same end, after a few steps.
TEST_F(CarveWorkTest, JoinedChainsKeepTheirEnd) {
  std::string png;
  for (int i = 0; i < 20000; ++i) png += Be32(4) + "tEXt\x89PNG\r\n\x1a\n"s;
  png += Be32(0) + "IEND"s + std::string(4, '\0');
  const Run r = Carve(png, 100000000);
  ASSERT_EQ(r.items.size(), 20000u);
  for (const CarveItem& it : r.items) ASSERT_EQ(it.Offset + it.Length, static_cast<int64_t>(png.size()));
  EXPECT_LE(r.work.Steps, 20000 * (CarveProbe::WalkMemo::kStride + 2));
}

// Gzip members that each inflate to 1 MiB and fail their CRC: a probe
// with a budget of 5 MiB inflates five of them, then no more, and a good
// member past the budget fails like them.
TEST_F(CarveWorkTest, InflateBudgetAcrossCandidates) {
  const std::string bad = BadCrcMember(kMiB);
  const std::string good = testing::GzipMember("a member that inflates well", 6);
  std::string bytes;
  std::vector<int64_t> starts;
  for (int i = 0; i < 20; ++i) {
    starts.push_back(static_cast<int64_t>(bytes.size()));
    bytes += bad;
  }
  const int64_t good_at = static_cast<int64_t>(bytes.size());
  bytes += good;
  auto doc = files_.Doc(bytes);
  ASSERT_TRUE(doc);
  const int64_t e = doc->Size();
  {
    CarveProbe fresh(*doc);
    EXPECT_GT(validateGZIP(fresh, good_at, e).Length, 0);
  }
  CarveProbe probe(*doc, Context::Background(), CarveProbe::StepBudget(e), 5 * kMiB);
  for (int64_t s : starts) EXPECT_EQ(validateGZIP(probe, s, e).Length, 0);
  const int64_t member_work = kMiB + static_cast<int64_t>(bad.size());
  EXPECT_GE(probe.Work().Inflated, 4 * member_work);
  EXPECT_LE(probe.Work().Inflated, 5 * kMiB + 2 * member_work);
  const int64_t spent = probe.Work().Inflated;
  EXPECT_EQ(validateGZIP(probe, good_at, e).Length, 0);
  EXPECT_EQ(probe.Work().Inflated, spent);

  // The budget of a carve follows its range, with a floor that holds one
  // member at the output cap and all of its input.
  EXPECT_GE(CarveProbe::InflateBudget(0), 512 * kMiB + 64 * kMiB);
  EXPECT_EQ(CarveProbe::InflateBudget(1024 * kMiB), 32 * 1024 * kMiB);
  const Run r = Carve(bytes, 0);
  ASSERT_EQ(r.items.size(), 1u);
  EXPECT_EQ(r.items[0].Offset, good_at);
  EXPECT_LE(r.work.Inflated, 21 * member_work);
}

// Past the step budget a walk gives no length, and so does every later
// one; a cancelled context ends walks and inflating the same way, and the
// carve then answers with the context's error.
TEST_F(CarveWorkTest, StepBudgetAndCancellation) {
  std::string rar = "Rar!\x1a\x07\x00"s;
  for (int i = 0; i < 2000; ++i) rar += "\x00\x00\x74\x00\x00\x07\x00"s;  // 7-byte blocks
  rar += "\x00\x00\x7b\x00\x00\x07\x00"s;                                  // the end of the archive
  std::string png = "\x89PNG\r\n\x1a\n"s + Be32(0) + "IEND"s + std::string(4, '\0');
  auto doc = files_.Doc(rar + png);
  ASSERT_TRUE(doc);
  const int64_t e = doc->Size();
  const int64_t png_at = static_cast<int64_t>(rar.size());
  {
    CarveProbe fresh(*doc);
    EXPECT_EQ(validateRAR(fresh, 0, e).Length, png_at);
  }
  CarveProbe poor(*doc, Context::Background(), 1000, CarveProbe::InflateBudget(e));
  EXPECT_EQ(validateRAR(poor, 0, e).Length, 0);
  EXPECT_EQ(validatePNG(poor, png_at, e).Length, 0);
  EXPECT_LE(poor.Work().Steps, 1002);

  Context ctx;
  ctx.Cancel();
  CarveProbe cancelled(*doc, ctx, CarveProbe::StepBudget(e), CarveProbe::InflateBudget(e));
  EXPECT_EQ(validateRAR(cancelled, 0, e).Length, 0);
  auto gz = files_.Doc(testing::GzipMember("text", 6));
  ASSERT_TRUE(gz);
  CarveProbe cancelled_gz(*gz, ctx, 1000, CarveProbe::InflateBudget(0));
  EXPECT_EQ(validateGZIP(cancelled_gz, 0, gz->Size()).Length, 0);
  EXPECT_EQ(cancelled_gz.Work().Inflated, 0);
}

}  // namespace
}  // namespace quillmora::analysis
