#include "quillmora/analysis/diff.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/limits.h"

namespace quillmora::analysis {

std::string_view DiffKindName(DiffKind k) {
  switch (k) {
    case DiffKind::Edit:
      return "edit";
    case DiffKind::Remove:
      return "remove";
    case DiffKind::Add:
      return "add";
  }
  return "edit";
}

namespace {

using kit::SatAdd;
using kit::SatSub;

// Bytes between two tests of the context inside a chunk.
constexpr int64_t kContextStep = 4096;

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Index of the lowest-addressed non-zero byte of a non-zero word.
size_t FirstSetByte(uint64_t x) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<size_t>(std::countr_zero(x)) / 8;
  } else {
    return static_cast<size_t>(std::countl_zero(x)) / 8;
  }
}

// Index of the first byte at which a and b differ, or n. The equal spans of
// a diff are long: they go by memcmp a block at a time, and only the block
// that holds the difference is searched word by word.
size_t FirstMismatch(const uint8_t* a, const uint8_t* b, size_t n) {
  constexpr size_t kBlock = 512;
  size_t i = 0;
  while (n - i >= kBlock && std::memcmp(a + i, b + i, kBlock) == 0) i += kBlock;
  for (; n - i >= 8; i += 8) {
    const uint64_t x = Load64(a + i) ^ Load64(b + i);
    if (x != 0) return i + FirstSetByte(x);
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Index of the first byte at which a and b agree, or n.
size_t FirstMatch(const uint8_t* a, const uint8_t* b, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  size_t i = 0;
  for (; n - i >= 8; i += 8) {
    const uint64_t x = Load64(a + i) ^ Load64(b + i);
    // A zero byte of x is an equal pair. The lowest flagged byte is always a
    // true zero (borrows only produce false flags above one).
    const uint64_t zero = (x - kOnes) & ~x & kHighs;
    if (zero != 0) return i + FirstSetByte(zero);
  }
  while (i < n && a[i] != b[i]) ++i;
  return i;
}

// The region being built and the finished list.
class Runs {
 public:
  explicit Runs(std::vector<DiffRegion>& out) : out_(out) {}

  bool open() const { return open_; }
  DiffKind kind() const { return kind_; }

  // Bytes of kind k from `at` on: extends the open region of that kind, or
  // closes the open one at `at` and opens a new one there.
  void Differ(int64_t at, DiffKind k) {
    if (open_ && kind_ == k) return;
    Close(at);
    open_ = true;
    kind_ = k;
    from_ = at;
  }

  // Equal or absent bytes from `at` on.
  void Close(int64_t at) {
    if (!open_) return;
    open_ = false;
    // Past the ceiling on list items the walk is failed by its caller.
    if (!kit::ListHasRoom(out_.size())) {
      full_ = true;
      return;
    }
    out_.push_back(DiffRegion{from_, at - from_, kind_});
  }

  bool full() const { return full_; }

 private:
  std::vector<DiffRegion>& out_;
  bool open_ = false;
  bool full_ = false;
  DiffKind kind_ = DiffKind::Edit;
  int64_t from_ = 0;
};

// The bytes [from, to) that both documents hold; pa and pb point at from.
void CompareHeld(Runs& runs, const uint8_t* pa, const uint8_t* pb, int64_t from, int64_t to) {
  int64_t i = from;
  while (i < to) {
    const auto n = static_cast<size_t>(to - i);
    const auto at = static_cast<size_t>(i - from);
    if (runs.open() && runs.kind() == DiffKind::Edit) {
      const int64_t j = i + static_cast<int64_t>(FirstMatch(pa + at, pb + at, n));
      if (j == to) return;  // the edit goes on
      runs.Close(j);
      i = j;
    } else {
      const int64_t j = i + static_cast<int64_t>(FirstMismatch(pa + at, pb + at, n));
      // An open region of another kind ends where the held bytes begin.
      runs.Close(i);
      if (j == to) return;
      runs.Differ(j, DiffKind::Edit);
      i = j;
    }
  }
}

// Calls add(block start, block end, overlap start, overlap end, kind) for
// every window a region touches inside [start, end), in ascending order.
template <class Add>
void SpreadRegion(const DiffRegion& r, int64_t start, int64_t end, int64_t size, Add&& add) {
  const int64_t cs = std::max(r.Offset, start);
  const int64_t ce = std::min(SatAdd(r.Offset, r.Length), end);
  if (cs >= ce) return;
  int64_t mod = cs % size;
  if (mod < 0) mod += size;
  // The window of cs, saturated at the ends of the range of offsets: a
  // saturated bound lies outside [start, end) and is cut away below.
  int64_t w = SatSub(cs, mod);
  int64_t we = SatAdd(cs, size - mod);
  for (;;) {
    const int64_t bs = std::max(w, start);
    const int64_t be = std::min(we, end);
    add(bs, be, std::max(cs, w), std::min(ce, we), r.Kind);
    if (we >= ce) break;
    w = we;
    we = SatAdd(we, size);
  }
}

void Count(DiffBlock& b, int64_t n, DiffKind k) {
  b.ChangedBytes += n;
  switch (k) {
    case DiffKind::Edit:
      b.EditBytes += n;
      break;
    case DiffKind::Add:
      b.AddBytes += n;
      break;
    case DiffKind::Remove:
      b.RemoveBytes += n;
      break;
  }
}

void Finish(DiffBlock& b) {
  b.Similarity = 1.0 - static_cast<double>(b.ChangedBytes) / static_cast<double>(b.Length);
}

}  // namespace

namespace {

// diffBlocksFromRegions, failing once more than `cap` blocks are made.
kit::Result<std::vector<DiffBlock>> blocksCapped(std::span<const DiffRegion> regions, int64_t start,
                                                 int64_t end, int64_t size, uint64_t cap) {
  std::vector<DiffBlock> out;
  if (size < 1 || start >= end || regions.empty()) return out;
  bool full = false;
  // Ascending regions touch ascending windows: each block is finished
  // before the next one starts and the blocks come out in one pass.
  bool ascending = true;
  for (const DiffRegion& r : regions) {
    SpreadRegion(r, start, end, size, [&](int64_t bs, int64_t be, int64_t os, int64_t oe, DiffKind k) {
      if (!ascending || full) return;
      if (out.empty() || out.back().Offset < bs) {
        if (out.size() >= cap) {
          full = true;
          return;
        }
        out.push_back(DiffBlock{bs, be - bs, 0, 0, 0, 0, 1});
      } else if (out.back().Offset > bs) {
        ascending = false;
        return;
      }
      Count(out.back(), oe - os, k);
    });
    if (!ascending || full) break;
  }
  if (full) return kit::Fail(kit::TooManyItems());
  if (!ascending) {
    // Any other order: gather per block first.
    std::map<int64_t, DiffBlock> blocks;
    for (const DiffRegion& r : regions) {
      SpreadRegion(r, start, end, size, [&](int64_t bs, int64_t be, int64_t os, int64_t oe, DiffKind k) {
        if (full) return;
        auto it = blocks.try_emplace(bs, DiffBlock{bs, be - bs, 0, 0, 0, 0, 1}).first;
        Count(it->second, oe - os, k);
        full = blocks.size() > cap;
      });
    }
    if (full) return kit::Fail(kit::TooManyItems());
    out.clear();
    for (auto& [off, b] : blocks) out.push_back(b);
  }
  for (DiffBlock& b : out) Finish(b);
  return out;
}

}  // namespace

std::vector<DiffBlock> diffBlocksFromRegions(std::span<const DiffRegion> regions, int64_t start,
                                             int64_t end, int64_t size) {
  auto blocks = blocksCapped(regions, start, end, size, UINT64_MAX);
  return blocks ? std::move(*blocks) : std::vector<DiffBlock>{};
}

namespace detail {

kit::Result<DiffResult> diffChunked(const Context& ctx, const document::Document& a,
                                    const document::Document& b, int64_t start, int64_t length,
                                    int64_t chunk) {
  DiffResult res;
  const int64_t size_a = a.Size();
  const int64_t size_b = b.Size();
  res.ASize = size_a;
  res.BSize = size_b;
  const int64_t longer = std::max(size_a, size_b);
  const int64_t shorter = std::min(size_a, size_b);
  // Bytes past the shorter document belong to the longer one only.
  const DiffKind tail = size_a > size_b ? DiffKind::Remove : DiffKind::Add;
  if (chunk < 1) chunk = kDiffChunk;

  int64_t end = length < 0 ? SatSub(longer, start) : length;
  end = std::min(SatAdd(start, end), longer);

  Runs runs(res.Regions);
  kit::Bytes buf_a;
  kit::Bytes buf_b;
  for (int64_t pos = start; pos < end;) {
    if (auto st = ctx.Err(); !st) return kit::Fail(st.error());
    const int64_t chunk_end = std::min(end, SatAdd(pos, chunk));
    const int64_t n_a = pos < size_a ? std::min(size_a, chunk_end) - pos : 0;
    const int64_t n_b = pos < size_b ? std::min(size_b, chunk_end) - pos : 0;
    buf_a.clear();
    buf_b.clear();
    if (pos < size_a) {
      if (auto st = a.RangeInto(pos, n_a, buf_a); !st) return kit::Fail(st.error());
    }
    if (pos < size_b) {
      if (auto st = b.RangeInto(pos, n_b, buf_b); !st) return kit::Fail(st.error());
    }
    if (static_cast<int64_t>(buf_a.size()) != n_a || static_cast<int64_t>(buf_b.size()) != n_b) {
      return kit::Fail("document read came back short");
    }

    // Held by both: compared a step at a time, testing the context between.
    const int64_t held_end = std::max(pos, std::min(chunk_end, shorter));
    for (int64_t s = pos; s < held_end; s += kContextStep) {
      if (s != pos) {
        if (auto st = ctx.Err(); !st) return kit::Fail(st.error());
      }
      const int64_t e = std::min(held_end, SatAdd(s, kContextStep));
      const auto at = static_cast<size_t>(s - pos);
      CompareHeld(runs, buf_a.data() + at, buf_b.data() + at, s, e);
      if (runs.full()) return kit::Fail(kit::TooManyItems());
    }
    // Held by the longer document only, then by neither.
    const int64_t one_from = std::max(pos, shorter);
    const int64_t one_to = std::min(chunk_end, longer);
    if (one_from < one_to) runs.Differ(one_from, tail);
    const int64_t none_from = std::max(pos, longer);
    if (none_from < chunk_end) runs.Close(none_from);
    pos = chunk_end;
  }
  if (start < end) runs.Close(end);
  if (runs.full()) return kit::Fail(kit::TooManyItems());

  for (const DiffRegion& r : res.Regions) {
    switch (r.Kind) {
      case DiffKind::Edit:
        res.EditBytes += r.Length;
        break;
      case DiffKind::Add:
        res.AddBytes += r.Length;
        break;
      case DiffKind::Remove:
        res.RemoveBytes += r.Length;
        break;
    }
  }
  auto blocks = blocksCapped(res.Regions, start, end, kDiffBlockSize, kit::MaxListItems());
  if (!blocks) return kit::Fail(blocks.error());
  res.Blocks = std::move(*blocks);
  return res;
}

}  // namespace detail

kit::Result<DiffResult> DiffContext(const Context& ctx, const document::Document& a,
                                    const document::Document& b, int64_t start, int64_t length) {
  return detail::diffChunked(ctx, a, b, start, length, kDiffChunk);
}

kit::Result<DiffResult> Diff(const document::Document& a, const document::Document& b,
                             int64_t start, int64_t length) {
  return DiffContext(Context::Background(), a, b, start, length);
}

}  // namespace quillmora::analysis
