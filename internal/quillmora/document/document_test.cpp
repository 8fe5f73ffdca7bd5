/*
 * Drives documents over real files in a temporary directory and compares working bytes, patches,
 * history counts and error texts with values worked out by hand. Most files hold i + 1 at offset
 * i, so a byte read from the wrong place shows at once. The tests go from opening and reading,
 * through files that shrink, vanish or change type behind an open document, to the edits with
 * their undo and redo. The last ones walk the content in chunks, at the end while another thread
 * edits it. Edits are judged through the public reads and counters only, so how runs are stored
 * may change without touching these tests.
 */
#include "quillmora/document/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/scope.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::document {
namespace {

// The int64 extremes serve as offsets and lengths for which a plain off + n would overflow, so a
// range check has to compare without forming that sum.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

class DocumentTest : public testkit::TempDirTest {
 protected:
  DocumentTest() : TempDirTest("doctest") {}
  std::string Write(const std::string& name, const Bytes& data) { return tmp_.Write(name, data); }
  // Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
  // function that returns one. A failed open is recorded as a test failure and yields null.
  DocumentPtr OpenOk(const std::string& path) {
    auto d = Document::Open(path);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
    return d ? *d : nullptr;
  }
  static Bytes Seq(size_t n, uint8_t first = 1) { return testkit::Seq(n, first); }
  // The whole content as a reader sees it: file bytes with the patches laid over them. A failed
  // read is recorded and gives an empty buffer.
  static Bytes Working(const Document& d) {
    auto r = d.Range(0, d.Size());
    EXPECT_TRUE(r.has_value());
    return r ? *r : Bytes{};
  }
};

TEST_F(DocumentTest, OpenTakesNameAndSizeAndRejectsBadPaths) {
  std::string p = Write("sample.bin", Seq(10));
  auto d = OpenOk(p);
  EXPECT_EQ(d->Name(), "sample.bin");
  EXPECT_EQ(d->Path(), p);
  EXPECT_EQ(d->Size(), 10);
  EXPECT_FALSE(d->IsDirty());
  EXPECT_TRUE(d->Patches().empty());

  // A trailing slash on a file path is the system's business (ENOTDIR).
  std::string nul_path = p + std::string("\0x", 2);
  // nul_path is p followed by two bytes, NUL and 'x'. It was built with an explicit length, since
  // a string made from a bare literal would end at the NUL. The full path, NUL included, is
  // expected back in the message.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir_ + "/missing", "stat " + dir_ + "/missing: no such file or directory"},
      {dir_, "document path is a directory"},
      {dir_ + "/", "document path is a directory"},
      {nul_path, "stat " + nul_path + ": invalid argument"},
      {"", "stat : no such file or directory"},
      {p + "/", "stat " + p + "/: not a directory"},
  };
  for (const auto& c : cases) {
    auto r = Document::Open(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(DocumentTest, RangeAndAtChecks) {
  auto d = OpenOk(Write("ten", Seq(10)));
  // Order matters when both arguments are bad: {-1, -1} reports the start, while {10, -1} gets
  // past the start check, as off == size is allowed, and reports the length. {9, kMax} must be cut
  // to 1 byte, though 9 + kMax does not fit in int64.
  struct Case {
    int64_t off, n;
    std::string err;  // empty: success
    size_t want_len;
  } cases[] = {
      {10, 5, "", 0},
      {0, 0, "", 0},
      {11, 0, "range start out of bounds", 0},
      {-1, -1, "range start out of bounds", 0},
      {kMin, 5, "range start out of bounds", 0},
      {kMax, kMax, "range start out of bounds", 0},
      {0, -1, "negative range", 0},
      {10, -1, "negative range", 0},
      {4, 100, "", 6},
      {0, kMax, "", 10},
      {9, kMax, "", 1},
      {3, 4, "", 4},
  };
  for (const auto& c : cases) {
    auto r = d->Range(c.off, c.n);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.off << "," << c.n << ": " << r.error().message();
      ASSERT_EQ(r->size(), c.want_len) << c.off << "," << c.n;
      // Seq(10) holds off + 1 at each offset, so {4, 100} must give the six bytes 5 to 10.
      for (size_t i = 0; i < r->size(); ++i) EXPECT_EQ((*r)[i], static_cast<uint8_t>(c.off + 1 + i));
    } else {
      ASSERT_FALSE(r.has_value()) << c.off << "," << c.n;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  // At needs an existing byte, so offset 10 fails here although Range accepts 10 as an empty
  // start.
  for (int64_t off : {int64_t{10}, int64_t{-1}, kMax, kMin}) {
    auto r = d->At(off);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "offset out of range");
  }
  EXPECT_EQ(*d->At(0), 1);
  EXPECT_EQ(*d->At(9), 10);
}

TEST_F(DocumentTest, OverlayShowsOnlyPatchesInsideTheRange) {
  auto d = OpenOk(Write("f", Seq(10)));
  ASSERT_TRUE(d->Set(0, 0xA0));
  ASSERT_TRUE(d->Set(4, 0xA4));
  ASSERT_TRUE(d->Set(9, 0xA9));
  // Covers offsets 1 to 8, so the patches at 0 and 9 sit just outside either end and only the one
  // at 4 may show.
  EXPECT_EQ(*d->Range(1, 8), (Bytes{2, 3, 4, 0xA4, 6, 7, 8, 9}));
  EXPECT_EQ(*d->Range(0, 1), (Bytes{0xA0}));
  EXPECT_EQ(*d->Range(9, 1), (Bytes{0xA9}));
  EXPECT_EQ(*d->Range(5, 4), (Bytes{6, 7, 8, 9}));
  EXPECT_EQ(*d->At(4), 0xA4);
  EXPECT_EQ(d->Patches(), (std::map<int64_t, uint8_t>{{0, 0xA0}, {4, 0xA4}, {9, 0xA9}}));
}

TEST_F(DocumentTest, FileTruncatedAfterOpenReadsZerosPastItsEnd) {
  std::string p = Write("shrink", Seq(10));
  auto d = OpenOk(p);
  ASSERT_TRUE(d->Set(8, 0x77));
  ASSERT_EQ(::truncate(p.c_str(), 4), 0);
  // The size is fixed when the document is opened, so it stays 10 although the file now has 4
  // bytes.
  EXPECT_EQ(d->Size(), 10);
  // Offsets 0 to 3 come from the file and 4 to 9 read as zero, except 8, whose patch is laid over
  // the zeros.
  EXPECT_EQ(*d->Range(0, 10), (Bytes{1, 2, 3, 4, 0, 0, 0, 0, 0x77, 0}));
  EXPECT_EQ(*d->At(6), 0);
  // The file grew back longer than the open size: bytes past size stay hidden.
  Write("shrink", Seq(20));
  EXPECT_EQ(d->Range(0, 100)->size(), 10u);
}

TEST_F(DocumentTest, ReadsAfterTheFileIsGoneFailButBookkeepingWorks) {
  std::string p = Write("gone", Seq(10));
  auto d = OpenOk(p);
  ASSERT_TRUE(d->Set(2, 0xEE));
  ASSERT_EQ(::unlink(p.c_str()), 0);
  const std::string want = "open " + p + ": no such file or directory";
  EXPECT_EQ(d->Range(0, 4).error().message(), want);
  EXPECT_EQ(d->At(5).error().message(), want);
  // An edit reads the file bytes before it records anything, so each kind fails with the same open
  // error as a plain read.
  EXPECT_EQ(d->Set(3, 1).error().message(), want);
  EXPECT_EQ(d->Fill(0, 2, 1).error().message(), want);
  EXPECT_EQ(d->XOR(0, 2, Bytes{1}).error().message(), want);
  EXPECT_EQ(d->Copy(0, 2, 4).error().message(), want);
  EXPECT_EQ(d->SetRun(0, Bytes{1, 2}).error().message(), want);
  // A patched byte answers from memory.
  EXPECT_EQ(*d->At(2), 0xEE);
  // Nothing changed by the failed edits; undo cannot read its file byte.
  EXPECT_EQ(d->HistoryLen(), 1);
  // Undo needs the file byte to tell whether the restored value is a patch or equals the file and
  // drops out of the map. When it fails, the entry stays in the history.
  EXPECT_FALSE(d->Undo());
  EXPECT_EQ(d->HistoryLen(), 1);
  EXPECT_TRUE(d->IsDirty());
  EXPECT_EQ(d->Name(), "gone");
  EXPECT_EQ(d->Size(), 10);
  // Revert drops patches and history without reading, so it works with the file gone.
  d->Revert();
  EXPECT_FALSE(d->IsDirty());
  EXPECT_EQ(d->HistoryLen(), 0);
  // Range(n = 0) never touches the file.
  EXPECT_TRUE(d->Range(3, 0).has_value());
}

TEST_F(DocumentTest, PathReplacedByFifoFailsInsteadOfBlocking) {
  std::string p = Write("pipe", Seq(10));
  auto d = OpenOk(p);
  ASSERT_EQ(::unlink(p.c_str()), 0);
  // A plain open of a FIFO for reading waits until a writer appears, and none ever does here, so a
  // blocking open would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  auto r = d->Range(0, 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read " + p + ": not a regular file");
  EXPECT_FALSE(d->At(0).has_value());
  EXPECT_FALSE(d->Set(0, 1).has_value());

  // A FIFO opened as a document has size 0 and is never read.
  auto f = OpenOk(p);
  EXPECT_EQ(f->Size(), 0);
  // The request for 100 bytes is cut to the size of 0, so it succeeds although reading a FIFO is
  // refused above.
  EXPECT_EQ(f->Range(0, 100)->size(), 0u);
  int visits = 0;
  EXPECT_TRUE(f->ForEachChunk(0, -1, [&](int64_t, ByteView) {
    ++visits;
    return kit::Ok();
  }));
  EXPECT_EQ(visits, 0);

  // A path replaced by a directory fails too.
  ASSERT_EQ(::unlink(p.c_str()), 0);
  ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
  // Only the failure is checked, not its wording.
  EXPECT_FALSE(d->Range(0, 10).has_value());
}

TEST_F(DocumentTest, SetKeepsMapMinimalAndRecordsEveryWrite) {
  std::string p = Write("f", Seq(10));
  {
    auto d = OpenOk(p);
    // Set and undo leave one redo entry, so that the next write can be seen to clear it.
    ASSERT_TRUE(d->Set(0, 0x55));
    ASSERT_TRUE(d->Undo());
    ASSERT_EQ(d->RedoLen(), 1);
    // Writing the value already there creates no patch, yet it counts as an edit: history grows to
    // 1 and redo is emptied.
    auto prev = d->Set(3, 4);  // the file's own value
    ASSERT_TRUE(prev.has_value());
    EXPECT_EQ(*prev, 4);
    EXPECT_FALSE(d->IsDirty());
    EXPECT_TRUE(d->Patches().empty());
    EXPECT_EQ(d->HistoryLen(), 1);
    EXPECT_EQ(d->RedoLen(), 0);
  }
  {
    auto d = OpenOk(p);
    EXPECT_EQ(*d->Set(3, 0x99), 4);
    // Set returns the previous working byte, here the patch 0x99 and not the file's 4. Going back
    // to 4 removes the patch.
    EXPECT_EQ(*d->Set(3, 4), 0x99);
    EXPECT_TRUE(d->Patches().empty());
    EXPECT_EQ(d->HistoryLen(), 2);
    // Undoing the write of 4 has to create the patch again, as 0x99 differs from the file.
    ASSERT_TRUE(d->Undo());
    EXPECT_EQ(*d->At(3), 0x99);
    EXPECT_EQ(d->Patches(), (std::map<int64_t, uint8_t>{{3, 0x99}}));
    ASSERT_TRUE(d->Undo());
    EXPECT_FALSE(d->IsDirty());
    EXPECT_FALSE(d->Undo());
    ASSERT_TRUE(d->Redo());
    ASSERT_TRUE(d->Redo());
    EXPECT_FALSE(d->Redo());
    EXPECT_EQ(*d->At(3), 4);
    EXPECT_EQ(d->HistoryLen(), 2);
  }
}

TEST_F(DocumentTest, FillUndoesLastOffsetFirstAndRedoesFirstOffsetFirst) {
  auto d = OpenOk(Write("f", Seq(8)));
  ASSERT_TRUE(d->Fill(0, 4, 0x41));
  EXPECT_EQ(*d->Range(0, 8), (Bytes{0x41, 0x41, 0x41, 0x41, 5, 6, 7, 8}));
  EXPECT_EQ(d->HistoryLen(), 4);
  // The fill counts as four edits at offsets 0 to 3, so the first undo gives offset 3 its 4 back
  // and the last gives offset 0 its 1.
  const Bytes steps[] = {
      {0x41, 0x41, 0x41, 4},
      {0x41, 0x41, 3, 4},
      {0x41, 2, 3, 4},
      {1, 2, 3, 4},
  };
  for (const auto& want : steps) {
    ASSERT_TRUE(d->Undo());
    EXPECT_EQ(*d->Range(0, 4), want);
  }
  EXPECT_FALSE(d->IsDirty());
  EXPECT_EQ(d->RedoLen(), 4);
  ASSERT_TRUE(d->Redo());
  EXPECT_EQ(*d->Range(0, 4), (Bytes{0x41, 2, 3, 4}));
  EXPECT_EQ(d->RedoLen(), 3);
  // A new edit empties the redo list, also one that writes nothing.
  ASSERT_TRUE(d->Fill(8, 0, 0x00));
  // An empty range starting at the end, 8 of 8, is valid. It clears redo but adds no history, so
  // the count stays at the one redone byte.
  EXPECT_EQ(d->RedoLen(), 0);
  EXPECT_EQ(d->HistoryLen(), 1);
}

TEST_F(DocumentTest, XorRepeatsTheKeyFromTheRangeStart) {
  auto d = OpenOk(Write("f", Seq(10)));
  const Bytes key = {0xF0, 0x0F};
  // The key index counts from the start of the range, not from offset 0 of the file: offset 2
  // takes 0xF0, 3 takes 0x0F, and 6, the fifth byte, 0xF0 again.
  ASSERT_TRUE(d->XOR(2, 5, key));
  EXPECT_EQ(*d->Range(0, 10),
            (Bytes{1, 2, 3 ^ 0xF0, 4 ^ 0x0F, 5 ^ 0xF0, 6 ^ 0x0F, 7 ^ 0xF0, 8, 9, 10}));
  ASSERT_TRUE(d->XOR(2, 5, key));
  // The second pass restores the file's values, so no patch remains, but both passes are in the
  // history: 5 + 5 = 10.
  EXPECT_FALSE(d->IsDirty());
  EXPECT_EQ(d->HistoryLen(), 10);
}

TEST_F(DocumentTest, CopyReadsTheWholeSourceFirst) {
  // The first two cases overlap in opposite directions. For {0, 4, 1}, copying in place in
  // ascending order would spread the first byte and give 1, 1, 1, 1, 1. The last case has dst
  // equal to the size, which is valid for zero bytes.
  struct Case {
    int64_t src, n, dst;
    Bytes want;
  } cases[] = {
      {0, 4, 1, {1, 1, 2, 3, 4}},
      {1, 4, 0, {2, 3, 4, 5, 5}},
      {0, 2, 3, {1, 2, 3, 1, 2}},
      {2, 0, 5, {1, 2, 3, 4, 5}},
  };
  std::string p = Write("f", Seq(5));
  for (const auto& c : cases) {
    // A fresh document per case keeps earlier copies out of both the source bytes and the history
    // count.
    auto d = OpenOk(p);
    ASSERT_TRUE(d->Copy(c.src, c.n, c.dst));
    EXPECT_EQ(*d->Range(0, 5), c.want) << c.src << "," << c.n << "," << c.dst;
    EXPECT_EQ(d->HistoryLen(), c.n);
  }
  // The source is the working copy, patches included.
  auto d = OpenOk(p);
  ASSERT_TRUE(d->Set(0, 0xCC));
  ASSERT_TRUE(d->Copy(0, 1, 4));
  EXPECT_EQ(*d->Range(0, 5), (Bytes{0xCC, 2, 3, 4, 0xCC}));
}

TEST_F(DocumentTest, InvalidEditRangesChangeNothing) {
  auto d = OpenOk(Write("f", Seq(10)));
  ASSERT_TRUE(d->Set(1, 0x11));
  ASSERT_TRUE(d->Undo());  // one redo entry that a failed edit must keep
  auto fill = [&](int64_t o, int64_t n) { return d->Fill(o, n, 1); };
  auto xr = [&](int64_t o, int64_t n) { return d->XOR(o, n, Bytes{1}); };
  auto cps = [&](int64_t o, int64_t n) { return d->Copy(o, n, 0); };
  auto cpd = [&](int64_t o, int64_t n) { return d->Copy(0, n, o); };
  // The label is also the start of the expected message, so it must match the wording of the edit
  // it stands for.
  struct Op {
    std::function<Status(int64_t, int64_t)> fn;
    std::string label;
  } ops[] = {{fill, "fill"}, {xr, "xor"}, {cps, "copy source"}, {cpd, "copy destination"}};
  // {11, 0} shows that even an empty range may not start past the end, and {5, kMax} that an
  // overflowing sum is not taken for a small one. {5, 6} ends one past the size of 10.
  struct Range {
    int64_t off, n;
  } bad[] = {{10, 1}, {11, 0}, {-1, 1}, {0, -1}, {5, 6}, {5, kMax}, {kMax, kMax}, {kMin, 1}};
  for (const auto& op : ops) {
    for (const auto& r : bad) {
      // copy destination is tested after the source range (0, n), so keep n valid.
      if (op.label == "copy destination" && (r.n < 0 || r.n > 10)) continue;
      auto s = op.fn(r.off, r.n);
      ASSERT_FALSE(s.has_value()) << op.label << " " << r.off << "," << r.n;
      EXPECT_EQ(s.error().message(), op.label + " range invalid");
    }
  }
  // With both ranges bad, the source is the one reported.
  EXPECT_EQ(d->Copy(-1, 1, -1).error().message(), "copy source range invalid");
  // The key is checked before the range, so a bad range with an empty key still reports the key.
  EXPECT_EQ(d->XOR(-1, -1, Bytes{}).error().message(), "empty key");
  EXPECT_EQ(d->XOR(0, 1, Bytes{}).error().message(), "empty key");
  for (int64_t off : {int64_t{-1}, int64_t{10}, kMax}) {
    EXPECT_EQ(d->Set(off, 1).error().message(), "offset out of range");
  }
  // One document went through all the failures above, so a single change by any of them would show
  // in these counts.
  EXPECT_EQ(d->HistoryLen(), 0);
  EXPECT_EQ(d->RedoLen(), 1);
  EXPECT_FALSE(d->IsDirty());
  // The boundary cases that succeed.
  EXPECT_TRUE(d->Fill(10, 0, 1));
  EXPECT_EQ(d->RedoLen(), 0);
  EXPECT_TRUE(d->Fill(9, 1, 0));
  EXPECT_EQ(d->HistoryLen(), 1);
}

TEST_F(DocumentTest, SetRunMatchesOneSetPerByte) {
  std::string p = Write("f", Seq(16));
  auto a = OpenOk(p);
  auto b = OpenOk(p);
  ASSERT_TRUE(a->Set(5, 0x33));
  ASSERT_TRUE(b->Set(5, 0x33));
  // The run covers offsets 3 to 7 and mixes the cases: new patches at 3 and 7, the file's own
  // value at 4 and 6, and at 5 the 0x33 that is already patched in.
  const Bytes values = {0x10, 5, 0x33, 7, 0xFF};  // 5 and 7 are the file's own bytes at 4 and 6
  for (size_t i = 0; i < values.size(); ++i) ASSERT_TRUE(a->Set(3 + static_cast<int64_t>(i), values[i]));
  ASSERT_TRUE(b->SetRun(3, values));
  EXPECT_EQ(Working(*a), Working(*b));
  EXPECT_EQ(a->Patches(), b->Patches());
  EXPECT_EQ(a->HistoryLen(), b->HistoryLen());
  // Walks both histories back in step, five run bytes and then the first Set, and compares after
  // each undo, so a run undone in another order would show midway.
  while (a->Undo()) {
    ASSERT_TRUE(b->Undo());
    EXPECT_EQ(Working(*a), Working(*b));
    EXPECT_EQ(a->Patches(), b->Patches());
  }
  EXPECT_FALSE(b->Undo());

  // Any offset outside: nothing changes. Empty: nothing to do.
  auto c = OpenOk(p);
  ASSERT_TRUE(c->Set(0, 1 + 0x40));
  ASSERT_TRUE(c->Undo());
  // {14, 3} has two offsets inside and one, 16, outside; {-1, 2} has only its first outside. One
  // bad offset rejects the whole run.
  for (auto [off, n] : {std::pair<int64_t, size_t>{14, 3}, {-1, 2}, {16, 1}, {kMax, 1}}) {
    auto s = c->SetRun(off, Bytes(n, 0xAB));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "offset out of range");
  }
  // With no values there is no offset to check, so 100 is accepted. Unlike a Fill of zero bytes,
  // this keeps the redo entry.
  EXPECT_TRUE(c->SetRun(100, Bytes{}));
  EXPECT_EQ(c->HistoryLen(), 0);
  EXPECT_EQ(c->RedoLen(), 1);
  EXPECT_TRUE(c->SetRun(13, Bytes{0, 0, 0}));
  EXPECT_EQ(c->RedoLen(), 0);
  EXPECT_EQ(c->HistoryLen(), 3);
}

TEST_F(DocumentTest, UndoRedoRevertOnEmptyLists) {
  auto d = OpenOk(Write("f", Seq(4)));
  EXPECT_FALSE(d->Undo());
  EXPECT_FALSE(d->Redo());
  ASSERT_TRUE(d->Fill(0, 4, 0));
  // One undo of four leaves 3 history entries and 1 redo entry, so Revert has both lists to clear.
  ASSERT_TRUE(d->Undo());
  d->Revert();
  EXPECT_FALSE(d->Undo());
  EXPECT_FALSE(d->Redo());
  EXPECT_EQ(d->HistoryLen(), 0);
  EXPECT_EQ(d->RedoLen(), 0);
  EXPECT_TRUE(d->Patches().empty());
  EXPECT_EQ(*d->Range(0, 4), (Bytes{1, 2, 3, 4}));
}

TEST_F(DocumentTest, ForEachChunkWalks) {
  Bytes data(200000);
  // The shifted term tells chunks apart. Since 65536 * 7 is a multiple of 256, i * 7 alone would
  // repeat exactly from one chunk to the next, and a chunk read at the wrong offset would go
  // unnoticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
  auto d = OpenOk(Write("big", data));
  // Patches the last byte of the first chunk and the first byte of the second, where an off-by-one
  // in the overlay would show. Flipping a bit makes sure each value differs from the file.
  ASSERT_TRUE(d->Set(65535, 0x01 ^ data[65535]));
  ASSERT_TRUE(d->Set(65536, 0x01 ^ data[65536]));
  Bytes want = data;
  want[65535] ^= 1;
  want[65536] ^= 1;

  struct Chunk {
    int64_t off;
    size_t len;
  };
  // Collects the offset and length of each visit and, unless joined is null, appends the bytes to
  // it.
  auto walk = [&](int64_t off, int64_t n, Bytes* joined) {
    std::vector<Chunk> seen;
    auto s = d->ForEachChunk(off, n, [&](int64_t o, ByteView c) {
      seen.push_back({o, c.size()});
      if (joined) joined->insert(joined->end(), c.begin(), c.end());
      return kit::Ok();
    });
    EXPECT_TRUE(s.has_value());
    return seen;
  };
  Bytes joined;
  auto all = walk(-5, -1, &joined);
  ASSERT_EQ(all.size(), 4u);
  // 200000 = 3 * 65536 + 3392, so three full chunks and a short one.
  const Chunk expect[] = {{0, 65536}, {65536, 65536}, {131072, 65536}, {196608, 3392}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(all[i].off, expect[i].off);
    EXPECT_EQ(all[i].len, expect[i].len);
  }
  EXPECT_EQ(joined, want);

  EXPECT_TRUE(walk(0, 0, nullptr).empty());
  EXPECT_TRUE(walk(200000, -1, nullptr).empty());
  EXPECT_TRUE(walk(kMax, kMax, nullptr).empty());
  // A length that would overflow runs to the end instead of wrapping.
  for (int64_t n : {kMax, kMax - 5, int64_t{200000}}) {
    auto tail = walk(199990, n, nullptr);
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].len, 10u);
  }
  // Offsets 65530 to 65539 cross 65536 and still arrive as one chunk: chunks are counted from the
  // start of the walk, not aligned to the file.
  auto mid = walk(65530, 10, &joined);
  ASSERT_EQ(mid.size(), 1u);
  EXPECT_EQ(mid[0].len, 10u);

  int calls = 0;
  auto s = d->ForEachChunk(0, -1, [&](int64_t, ByteView) -> Status {
    ++calls;
    return kit::Fail("stop here");
  });
  // An error from the visitor ends the walk after that chunk and comes back unchanged.
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "stop here");
  EXPECT_EQ(calls, 1);

  // The visitor runs without the lock: it may read and edit the document.
  s = d->ForEachChunk(0, -1, [&](int64_t o, ByteView) -> Status {
    if (auto r = d->Set(o, 0); !r) return kit::Fail(r.error());
    return kit::Ok();
  });
  EXPECT_TRUE(s.has_value());
}

TEST_F(DocumentTest, ChunkWalksBesideEditsSeeWholeBytes) {
  // Every byte is 0x00 in the file; the editor flips bytes to 0xFF and back,
  // so every byte a walker sees must be one of the two.
  const int64_t size = 4 * kChunkSize + 123;
  auto d = OpenOk(Write("busy", Bytes(static_cast<size_t>(size), 0)));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread editor([&] {
    // The walkers run until this thread ends, however it ends.
    kit::ScopeExit release([&] { stop = true; });
    for (int round = 0; round < 200; ++round) {
      // The start stays below size - 1000, which keeps the fill inside the file. The Set touches
      // the very last byte, so edits land in the first and the last chunk of the walk.
      EXPECT_TRUE(d->Fill(round * 97 % (size - 1000), 1000, 0xFF)) << round;
      EXPECT_TRUE(d->Set(size - 1, 0xFF)) << round;
      // Takes back the Set and the last two bytes of the fill. Each round so adds 1001 - 3 = 998
      // history entries, until the Revert in every 50th round drops them.
      for (int k = 0; k < 3; ++k) d->Undo();
      if (round % 50 == 49) d->Revert();
    }
  });
  std::vector<std::thread> walkers;
  for (int w = 0; w < 3; ++w) {
    walkers.emplace_back([&] {
      while (!stop) {
        auto s = d->ForEachChunk(0, -1, [&](int64_t, ByteView c) {
          for (uint8_t b : c) {
            // Walkers only count what they find; the total is asserted on the main thread once all
            // have ended.
            if (b != 0 && b != 0xFF) ++bad;
          }
          return kit::Ok();
        });
        if (!s) ++bad;
        (void)d->IsDirty();
        (void)d->Patches();
      }
    });
  }
  // The editor has to be joined first: its exit sets stop, and without that the walkers would not
  // leave their loops.
  editor.join();
  for (auto& t : walkers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quillmora::document
