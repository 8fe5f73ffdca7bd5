// The edit history kept as runs against a plain model that keeps one map
// entry per patched byte and one record per edited byte: after every step of
// random edit sequences the working bytes, the patch map and both list
// lengths agree, and so does what Undo and Redo do next.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/document/document.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::document {
namespace {

// One edited byte with its value before and after, so Undo and Redo can each restore a byte from
// the record alone.
struct Op {
  int64_t off;
  uint8_t old_b;
  uint8_t new_b;
};

// One map entry per patched byte, one record per edited byte.
class Model {
 public:
  explicit Model(Bytes file) : file_(std::move(file)) {}
  uint8_t Working(int64_t o) const {
    auto it = patch_.find(o);
    return it != patch_.end() ? it->second : file_[static_cast<size_t>(o)];
  }
  void Store(int64_t o, uint8_t v) {
    // Writing the file's own byte removes the entry, so the map holds differences only and an
    // empty map means unchanged. With a file byte of 2, storing 3 adds an entry and storing 2
    // drops it again.
    if (v == file_[static_cast<size_t>(o)]) {
      patch_.erase(o);
    } else {
      patch_[o] = v;
    }
  }
  // The new working bytes of [off, off + n), computed from the old ones.
  void Edit(int64_t off, const Bytes& next) {
    for (size_t i = 0; i < next.size(); ++i) {
      const int64_t o = off + static_cast<int64_t>(i);
      // The record is made before Store, because Working(o) must still give the old byte. A byte
      // that keeps its value is recorded too, so an edit of n bytes always lengthens the history
      // by n.
      history_.push_back(Op{o, Working(o), next[i]});
      Store(o, next[i]);
    }
    // This runs for an edit of zero bytes as well, so even that drops what could be redone.
    redo_.clear();
  }
  bool Undo() {
    if (history_.empty()) return false;
    Op e = history_.back();
    history_.pop_back();
    // Going through Store keeps the map minimal: if the old byte is the file's own, its entry
    // disappears.
    Store(e.off, e.old_b);
    redo_.push_back(e);
    return true;
  }
  bool Redo() {
    if (redo_.empty()) return false;
    Op e = redo_.back();
    redo_.pop_back();
    Store(e.off, e.new_b);
    history_.push_back(e);
    return true;
  }
  // Both lists go with the patches, so a revert cannot be undone.
  void Revert() {
    patch_.clear();
    history_.clear();
    redo_.clear();
  }
  Bytes Range() const {
    Bytes out(file_.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = Working(static_cast<int64_t>(i));
    return out;
  }
  const std::map<int64_t, uint8_t>& Patches() const { return patch_; }
  int64_t HistoryLen() const { return static_cast<int64_t>(history_.size()); }
  int64_t RedoLen() const { return static_cast<int64_t>(redo_.size()); }

 private:
  Bytes file_;
  std::map<int64_t, uint8_t> patch_;
  std::vector<Op> history_;
  std::vector<Op> redo_;
};

class HistoryTest : public testkit::TempDirTest {
 protected:
  HistoryTest() : TempDirTest("historytest") {}
};

TEST_F(HistoryTest, RunsBehaveAsOneRecordPerByte) {
  constexpr int64_t kSize = 300;
  // The seed is fixed, so a failing round and step come up again on the next run.
  std::mt19937_64 rng(20261226);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Few distinct byte values, so edits often write the file's own byte
    // and runs split.
    Bytes file(kSize);
    for (auto& b : file) b = static_cast<uint8_t>(pick(0, 3));
    const std::string path = tmp_.Write("f" + std::to_string(round), file);
    auto opened = Document::Open(path);
    ASSERT_TRUE(opened.has_value());
    Document& d = **opened;
    Model m(file);
    for (int step = 0; step < 300; ++step) {
      // Out of 100 draws, 54 values pick an edit, 24 an undo, 20 a redo and 2 a revert, which is
      // rare because it empties the lists the other steps build up.
      const int what = static_cast<int>(pick(0, 99));
      const int64_t off = pick(0, kSize - 1);
      // The range never passes the end: at offset 295 at most 5 bytes are left. It may be empty,
      // and about a third of the steps allow runs of up to 80 bytes.
      const int64_t n = pick(0, std::min<int64_t>(kSize - off, what % 3 == 0 ? 80 : 12));
      std::string label;
      if (what < 12) {
        label = "set";
        const auto v = static_cast<uint8_t>(pick(0, 3));
        auto prev = d.Set(off, v);
        ASSERT_TRUE(prev.has_value());
        // Set returns the byte it replaced, so this comparison has to come before the model is
        // edited.
        EXPECT_EQ(*prev, m.Working(off));
        m.Edit(off, Bytes{v});
      } else if (what < 22) {
        label = "set run";
        Bytes values(static_cast<size_t>(std::max<int64_t>(n, 1)));
        for (auto& b : values) b = static_cast<uint8_t>(pick(0, 3));
        if (off + static_cast<int64_t>(values.size()) > kSize) values.resize(static_cast<size_t>(kSize - off));
        ASSERT_TRUE(d.SetRun(off, values).has_value());
        m.Edit(off, values);
      } else if (what < 34) {
        label = "fill";
        const auto v = static_cast<uint8_t>(pick(0, 3));
        ASSERT_TRUE(d.Fill(off, n, v).has_value());
        m.Edit(off, Bytes(static_cast<size_t>(n), v));
      } else if (what < 44) {
        label = "xor";
        Bytes key(static_cast<size_t>(pick(1, 3)));
        for (auto& b : key) b = static_cast<uint8_t>(pick(0, 3));
        ASSERT_TRUE(d.XOR(off, n, key).has_value());
        Bytes next(static_cast<size_t>(n));
        for (size_t i = 0; i < next.size(); ++i) {
          // The key starts at its first byte at off, not at the start of the file: with a 3-byte
          // key, off + 4 uses key[1].
          next[i] = m.Working(off + static_cast<int64_t>(i)) ^ key[i % key.size()];
        }
        m.Edit(off, next);
      } else if (what < 54) {
        label = "copy";
        const int64_t dst = pick(0, kSize - n);
        ASSERT_TRUE(d.Copy(off, n, dst).has_value());
        // Source and destination may overlap, so all source bytes are read before the model
        // changes any. The document's copy must likewise act as if it went through a buffer.
        Bytes next(static_cast<size_t>(n));
        for (size_t i = 0; i < next.size(); ++i) next[i] = m.Working(off + static_cast<int64_t>(i));
        m.Edit(dst, next);
      } else if (what < 78) {
        label = "undo";
        // One call takes back one byte, not one edit: ten calls after a fill of 12 leave its first
        // two bytes filled. Calls go on once the list is empty, where both sides must return
        // false.
        for (int64_t k = pick(1, 20); k > 0; --k) ASSERT_EQ(d.Undo(), m.Undo());
      } else if (what < 98) {
        label = "redo";
        for (int64_t k = pick(1, 20); k > 0; --k) ASSERT_EQ(d.Redo(), m.Redo());
      } else {
        label = "revert";
        d.Revert();
        m.Revert();
      }
      SCOPED_TRACE("step " + std::to_string(step) + " " + label);
      ASSERT_EQ(*d.Range(0, kSize), m.Range());
      ASSERT_EQ(d.Patches(), m.Patches());
      ASSERT_EQ(d.IsDirty(), !m.Patches().empty());
      ASSERT_EQ(d.HistoryLen(), m.HistoryLen());
      ASSERT_EQ(d.RedoLen(), m.RedoLen());
      for (int64_t o : {off, kSize - 1, int64_t{0}}) ASSERT_EQ(*d.At(o), m.Working(o));
    }
    // Everything undone gives the file back; everything redone, what the
    // model has after the same.
    while (d.Undo()) ASSERT_TRUE(m.Undo());
    EXPECT_EQ(*d.Range(0, kSize), file);
    EXPECT_FALSE(d.IsDirty());
    while (d.Redo()) ASSERT_TRUE(m.Redo());
    // The file itself is no reference here, since redoing also brings back edits that were undone
    // when the steps ended.
    EXPECT_EQ(*d.Range(0, kSize), m.Range());
    EXPECT_EQ(d.Patches(), m.Patches());
    EXPECT_EQ(d.HistoryLen(), m.HistoryLen());
    EXPECT_EQ(d.RedoLen(), 0);
  }
}

}  // namespace
}  // namespace quillmora::document
