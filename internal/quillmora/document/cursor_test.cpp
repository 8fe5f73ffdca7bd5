#include "quillmora/document/cursor.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "quillmora/testkit/testkit.h"

namespace quillmora::document {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Reads the 300,000-byte document cannot serve, with their errors.
struct BadRead {
  int64_t off, n;
  std::string err;
};
const BadRead kBadReads[] = {
    {299999, 2, "unexpected end of data"},
    {300000, 1, "unexpected end of data"},
    {kMax, 4, "unexpected end of data"},
    {-1, 1, "range start out of bounds"},
    {0, -1, "negative range"},
};

class CursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    data_.resize(300000);
    // The product alone repeats every 256 bytes. The shifted term changes every 512 bytes and
    // differs by 128 between offsets 64 KiB apart, so a window misplaced by its own minimum length
    // cannot match by chance.
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<uint8_t>((i * 131) ^ (i >> 9));
    path_ = tmp_.Write("data.bin", data_);
    doc_ = *Document::Open(path_);
    // Patches on both sides of the first window boundary.
    ASSERT_TRUE(doc_->Set(65535, 0x5A));
    ASSERT_TRUE(doc_->Set(65536, 0xA5));
    // Taken after both edits so that it includes them; a test that edits doc_ further has to read
    // it again.
    working_ = *doc_->Range(0, doc_->Size());
  }

  testkit::TempDir tmp_{"cursortest"};
  std::string path_;
  Bytes data_, working_;
  DocumentPtr doc_;
};

TEST_F(CursorTest, PeekMatchesRangeForEveryWindowSize) {
  struct Req {
    int64_t off, n;
  } reqs[] = {
      {0, 4},         {65530, 12},      {65536, 1},     {10, 70000},    {299990, 100},
      {299999, 1},    {300000, 5},      {400000, 1},    {200000, 0},    {1000, 2000000},
      {65535, 2},     {131000, 600000}, {5, kMax},      {kMax, 1},      {0, 300000},
  };
  for (int64_t window : {int64_t{1}, DocCursor::kMinWindow, int64_t{100000}, DocCursor::kMaxWindow,
                         kMax}) {
    DocCursor cur(*doc_, window);
    // A view gives Peek's bytes, placed as Peek places its windows.
    DocCursor viewed(*doc_, window);
    EXPECT_EQ(cur.Size(), 300000);
    for (const auto& r : reqs) {
      auto v = cur.Peek(r.off, r.n);
      ASSERT_TRUE(v.has_value()) << window << " " << r.off << "," << r.n;
      auto view = viewed.PeekView(r.off, r.n);
      ASSERT_TRUE(view.has_value()) << window << " " << r.off << "," << r.n;
      Bytes want;
      if (r.off < static_cast<int64_t>(working_.size())) {
        auto w = doc_->Range(r.off, r.n);
        ASSERT_TRUE(w.has_value());
        want = *w;
      }
      EXPECT_EQ(Bytes(v->begin(), v->end()), want) << window << " " << r.off << "," << r.n;
      EXPECT_EQ(Bytes(view->begin(), view->end()), want) << window << " " << r.off << "," << r.n;
      EXPECT_EQ(viewed.Fills(), cur.Fills()) << window << " " << r.off << "," << r.n;
    }
    EXPECT_EQ(viewed.PeekView(-1, 1).error().message(), "range start out of bounds");
  }
}

TEST_F(CursorTest, ReadAndByteRequireTheWholeRequest) {
  DocCursor cur(*doc_, DocCursor::kMinWindow);
  auto b = cur.Byte(65535);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, 0x5A);
  EXPECT_EQ(*cur.Byte(65536), 0xA5);
  EXPECT_EQ(*cur.Byte(0), working_[0]);
  EXPECT_EQ(*cur.Byte(299999), working_[299999]);

  for (const auto& c : kBadReads) {
    auto r = cur.Read(c.off, c.n);
    ASSERT_FALSE(r.has_value()) << c.off << "," << c.n;
    EXPECT_EQ(r.error().message(), c.err);
  }
  EXPECT_EQ(cur.Byte(300000).error().message(), "unexpected end of data");
  EXPECT_EQ(cur.Byte(-5).error().message(), "range start out of bounds");
  auto whole = cur.Read(299000, 1000);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 1000u);
}

// Exact reads give Read's bytes and errors, patches included; they are
// served from the window when it holds them and never move or fill it.
TEST_F(CursorTest, ExactReadsLeaveTheWindowAlone) {
  DocCursor cur(*doc_, DocCursor::kMinWindow);
  auto first = cur.ReadExact(65530, 10);  // no window yet: read on its own
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Bytes(first->begin(), first->end()), Bytes(working_.begin() + 65530, working_.begin() + 65540));
  EXPECT_EQ(cur.Fills(), 0);
  ASSERT_TRUE(cur.Read(0, 8).has_value());
  EXPECT_EQ(cur.Fills(), 1);
  for (int64_t off : {int64_t{100}, int64_t{65530}, int64_t{200000}, int64_t{299992}}) {
    auto r = cur.ReadExact(off, 8);
    ASSERT_TRUE(r.has_value()) << off;
    EXPECT_EQ(r->offset(), off);
    EXPECT_EQ(Bytes(r->begin(), r->end()), Bytes(working_.begin() + off, working_.begin() + off + 8)) << off;
  }
  EXPECT_EQ(cur.Fills(), 1);
  // The window is still the first one.
  ASSERT_TRUE(cur.Read(1000, 8).has_value());
  EXPECT_EQ(cur.Fills(), 1);
  for (const auto& c : kBadReads) {
    auto r = cur.ReadExact(c.off, c.n);
    ASSERT_FALSE(r.has_value()) << c.off << "," << c.n;
    EXPECT_EQ(r.error().message(), c.err);
  }
  auto empty = cur.ReadExact(300000, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST_F(CursorTest, WalksInEitherDirectionRefillRarely) {
  // 300,000 bytes in 64 KiB windows: five windows cover the document, so a
  // walk byte by byte in either direction needs a handful of fills, not one
  // per byte.
  struct Walk {
    const char* name;
    int64_t first, step;
  } walks[] = {{"forward", 0, 1}, {"backward", 299999, -1}};
  for (const auto& w : walks) {
    DocCursor cur(*doc_, DocCursor::kMinWindow);
    // Going backward, the first window starts at 300000 - 65536 = 234464; the miss at 234463 then
    // places one at 168928, ending just past the requested byte.
    for (int64_t off = w.first; off >= 0 && off < 300000; off += w.step) {
      auto b = cur.Byte(off);
      ASSERT_TRUE(b.has_value()) << w.name << " " << off;
      ASSERT_EQ(*b, working_[static_cast<size_t>(off)]) << w.name << " " << off;
    }
    EXPECT_LE(cur.Fills(), 6) << w.name;
  }
  // Four-byte fields read backwards from the end, as a trailer search does.
  DocCursor cur(*doc_, DocCursor::kMinWindow);
  // The read at 234461 straddles the first window's start, 234464, so the second window covers
  // [168929, 234465) and serves the remaining reads.
  for (int64_t off = 300000 - 4; off >= 200000; off -= 3) {
    auto v = cur.Read(off, 4);
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(Bytes(v->begin(), v->end()), Bytes(working_.begin() + off, working_.begin() + off + 4));
  }
  EXPECT_LE(cur.Fills(), 3);
  // Jumps back and forth still see the right bytes.
  DocCursor jumpy(*doc_, DocCursor::kMinWindow);
  for (int64_t off : {int64_t{150000}, int64_t{10}, int64_t{299990}, int64_t{65535}, int64_t{65534},
                      int64_t{200000}, int64_t{0}}) {
    auto v = jumpy.Read(off, 3);
    ASSERT_TRUE(v.has_value()) << off;
    size_t n = std::min<size_t>(3, working_.size() - static_cast<size_t>(off));
    EXPECT_EQ(Bytes(v->begin(), v->end()),
              Bytes(working_.begin() + off, working_.begin() + off + static_cast<int64_t>(n)))
        << off;
  }
}

TEST_F(CursorTest, ReadErrorsArePassedOn) {
  DocCursor cur(*doc_);
  // The document opens its path again for each file read, so removing the file makes the next fill
  // fail.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  auto r = cur.Peek(0, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + path_ + ": no such file or directory");
  // A failed fill leaves no stale window behind.
  EXPECT_FALSE(cur.Peek(0, 10).has_value());
}

TEST_F(CursorTest, AWindowKeepsItsBytesWhileTheCursorMovesOn) {
  // A header kept while a trailer and a large block are read: every refill
  // of the cursor leaves the windows already handed out as they were.
  DocCursor cur(*doc_, DocCursor::kMinWindow);
  auto head = cur.Read(65530, 12);
  ASSERT_TRUE(head.has_value());
  auto trailer = cur.Read(299990, 10);
  auto big = cur.Read(1000, 200000);
  auto again = cur.Read(150000, 4);
  ASSERT_TRUE(trailer.has_value() && big.has_value() && again.has_value());
  // The second direct read must not reuse the buffer that big still shares.
  auto whole = cur.Read(0, 300000);
  ASSERT_TRUE(whole.has_value());
  // head, trailer and again each cause a fill; the two direct reads are not counted.
  EXPECT_GE(cur.Fills(), 3);
  auto same = [&](const Window& w, int64_t off) {
    EXPECT_EQ(w.offset(), off);
    return Bytes(w.begin(), w.end()) ==
           Bytes(working_.begin() + off, working_.begin() + off + static_cast<int64_t>(w.size()));
  };
  EXPECT_TRUE(same(*head, 65530));
  EXPECT_TRUE(same(*trailer, 299990));
  EXPECT_TRUE(same(*big, 1000));
  EXPECT_TRUE(same(*again, 150000));
  EXPECT_TRUE(same(*whole, 0));
  EXPECT_EQ((*head)[5], 0x5A);
  EXPECT_EQ(head->view().size(), 12u);
}

}  // namespace
}  // namespace quillmora::document
