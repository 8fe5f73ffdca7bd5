// The per-scan context that keeps the searches and walks of the signature
// parsers linear over a whole scan.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "quillmora/kit/bytes.h"
#include "quillmora/rodizova/walks.h"

namespace quillmora::rodizova {

// Made fresh by every Scan and handed to every parser call of that scan.
// Parsers that search from a candidate to the end of the buffer, or walk a
// chain of records, would cost quadratic time over a buffer full of
// candidates; the context remembers what earlier calls learnt about the same
// buffer. Every answer equals the one a plain search or walk would give.
class ScanContext {
 public:
  explicit ScanContext(kit::ByteView data);

  kit::ByteView data() const { return data_; }

  // True while the scan asks a parser again for the description of a
  // result it kept (the scan holds only offsets and sizes until then).
  // Parsers answer the same either way; a test's probe may leave these
  // calls out of its count.
  bool Describing() const { return describing_; }
  void SetDescribing(bool on) { describing_ = on; }

  // Position of the first occurrence of `needle` that starts at or after
  // `from` and lies wholly in the buffer, or -1. A negative `from` counts as
  // 0; an empty needle is found at `from` when that lies in the buffer.
  int64_t NextOccurrence(kit::ByteView needle, int64_t from);
  // Position of the first NUL byte at or after `from`, or -1.
  int64_t NextNul(int64_t from) { return NextOccurrence(kNul, from); }

  // The end of a walk and the number of accepted steps.
  struct WalkEnd {
    int64_t end = 0;
    int64_t steps = 0;
  };
  // A walk over a chain of records. From an accepted position p, step(p)
  // gives the next position (nullopt: the record at p is not acceptable,
  // the walk ends at p with that record not counted). The walk goes on from
  // the next position q only while q lies inside the buffer and beyond p;
  // otherwise it ends at q with the record at p counted. `Kind` names the
  // walk: an enumerator of WalkKind for the catalogue's parsers (any other
  // enumerator or integer is a kind of its own, never equal to those). A
  // step may start walks of its own: each walk keeps its own trail.
  //
  // Walk<Kind>(p, step) gives the end and the count from p, where the
  // caller has already checked that p itself may be visited. step must
  // depend only on the buffer and the position.
  template <auto Kind, class Step>
  WalkEnd Walk(int64_t p, Step&& step) {
    return Walk<Kind>(uint64_t{0}, p, std::forward<Step>(step));
  }

  // The same for a step that also depends on a small value, the key: walks
  // of one kind with different keys never share answers. The key is what
  // the walk needs beyond the position:
  //   - a value found at the walk's start and fixed for the whole walk (a
  //     byte order, a page and spare size): pass it and let step return
  //     std::optional<int64_t>, as above;
  //   - a walk with history, whose step depends on what earlier steps saw
  //     (a nesting depth, a count of something met so far): let step(p, key)
  //     return std::optional<WalkStep>, the next position with the key in
  //     force there. The walk is then a walk over (position, key) pairs,
  //     each a pure function of the buffer, and stays linear as long as the
  //     keys a position is reached with are few (a depth capped at a small
  //     number, a flag); state that grows with the input (a list of what was
  //     seen) cannot be a key, and such a walk is not memoised at all.
  //   - history that is only "the last accepted position" (search at most
  //     N bytes past the last accepted record) is no history: the step at p
  //     starts from p, which is the last accepted position.
  // step is called as step(p) when it takes one argument, step(p, key) when
  // it takes two.
  struct WalkStep {
    int64_t next = 0;
    uint64_t key = 0;
  };
  template <auto Kind, class Step>
  WalkEnd Walk(uint64_t key, int64_t p, Step&& step);

  // The value of compute() for (Kind, key, pos), computed once per scan: a
  // check that many candidates end up asking about the same bytes (PEM
  // begin lines on one line, all reading the same body) pays for it once.
  // compute must depend only on the buffer, the key and the position, and
  // give an integer; the walks' memo holds the answers (and past its cap
  // compute runs every time, with the same answer).
  template <auto Kind, class Compute>
  int64_t Once(uint64_t key, int64_t pos, Compute&& compute) {
    const void* const kind = &kKindTag<Kind>;
    if (const Slot* s = FindSlot(kind, key, pos)) return s->end;
    const int64_t v = compute();
    Remember(kind, key, pos, WalkEnd{v, 0});
    return v;
  }

  // The CRC-32 of data()[start, start + size), which must lie in the
  // buffer. Remembered per range: start headers that name one range (7-zip
  // start headers pointing at one next header) cost one CRC between them.
  // Ranges not seen before are run through the CRC directly until that
  // has cost one pass over the buffer; from then on from prefix CRCs kept
  // every kCrcStride bytes, a few kilobytes of fresh CRC each, so ranges
  // that all differ cost no more than two passes and a little per range.
  uint32_t RangeCRC32(int64_t start, int64_t size);

  // The largest value(q) over the `count` positions q = start, start +
  // stride, ..., start + (count - 1) * stride (the slots of an array of
  // fixed-size entries), or INT64_MIN when count is 0. The positions must
  // lie in the buffer, stride be 1 or more, and value(q) depend only on
  // the buffer and q. `Kind` names the rule as it names a walk: runs of
  // different kinds never share answers.
  //
  // Headers that each name a large array (GPT headers planted by the
  // thousand, their arrays overlapping) would each read the whole array.
  // The maxima are remembered over aligned blocks of 16, 32, 64, ... slots
  // of each stride, as a segment tree built only where runs were asked, and
  // per exact run: a run costs at most 30 slots of its own beyond the blocks
  // (its ragged ends) and two memo look-ups per block size, and every slot
  // of a stride is read once for the blocks, however many runs cover it.
  template <auto Kind, class Value>
  int64_t RunMax(int64_t start, int64_t stride, int64_t count, Value&& value);

  // Entries the run-maximum memo holds at most: proportional to the
  // buffer (past it runs are answered directly, the same answers).
  size_t RunMemoCap() const { return max_cap_; }
  size_t RunMemoSize() const { return max_used_; }
  // Slots read (value calls) for RunMax.
  int64_t RunSlots() const { return run_slots_; }

  // Entries the walk memo holds at most: proportional to the buffer.
  size_t WalkMemoCap() const { return walk_cap_; }
  size_t WalkMemoSize() const { return used_; }
  // The work done so far, for tests that bound a scan's work by a count:
  // walk steps taken and buffer bytes searched.
  int64_t WalkSteps() const { return walk_steps_; }
  int64_t SearchedBytes() const { return searched_; }
  // Bytes run through the CRC for RangeCRC32.
  int64_t CrcBytes() const { return crc_bytes_; }
  // Calls of RangeCRC32, remembered or not: a parser that checks a
  // candidate's CRC once per check makes this the count of its checks.
  int64_t CrcRequests() const { return crc_requests_; }

  // A table that is a pure function of the buffer, built once per scan.
  // The first call of Table<Kind>(build) runs build() and keeps what it
  // returns; every later call of the same kind, from any parser at any
  // position, gets that same object back and build is not run again.
  // For answers that each candidate would otherwise work out afresh from
  // the same later bytes, where the answer at one position cannot be had
  // from the next one's by a walk nor is one integer that Once could keep
  // (a count over all the valid headers from a candidate to the buffer's
  // end, and the commonest spacing between them): build the answer for
  // every position in one pass and look the candidate's up. build takes no
  // arguments, reaches the buffer through the context (its searches and
  // CRCs may be used), must not ask for a table of its own kind, and keeps
  // its table proportional to the buffer. `Kind` names the table as it
  // names a walk.
  template <auto Kind, class Build>
  const std::invoke_result_t<Build&>& Table(Build&& build);
  // Tables built so far in this scan.
  int64_t TablesBuilt() const { return static_cast<int64_t>(tables_.size()); }

 private:
  static constexpr uint8_t kNulByte[1] = {0};
  static constexpr kit::ByteView kNul{kNulByte, 1};
  // A walk remembers every kStride-th position of its trail (counted back
  // from where it ended), so a later walk that joins the chain anywhere
  // reaches a remembered position, or the end, within kStride steps, and the
  // memo needs one entry per kStride positions walked.
  static constexpr size_t kStride = 16;
  // Prefix CRCs every kCrcStride bytes; ranges shorter than two strides
  // are run through the CRC directly.
  static constexpr int64_t kCrcStride = 4096;

  // The identity of a walk kind: one address per distinct template argument.
  // Not const, so that no two are ever merged into one constant.
  template <auto Kind>
  static inline char kKindTag = 0;

  struct FindMemo {
    kit::Bytes needle;
    // No occurrence starts in [lo, hit); `hit` is the first one at or after
    // lo (or the buffer length when there is none).
    int64_t lo;
    int64_t hit;
  };
  int64_t SearchRaw(kit::ByteView needle, int64_t from, int64_t limit) const;
  static int64_t AnchoredSearch(const uint8_t* base, kit::ByteView needle, int64_t from,
                                int64_t limit);

  // Open-addressing table from (kind, position) to the walk's end from
  // there. Past the cap nothing more is remembered (the walks stay correct,
  // just no longer memoised).
  struct Slot {
    const void* kind = nullptr;  // nullptr: empty
    uint64_t key = 0;
    int64_t pos = 0;
    int64_t end = 0;
    int64_t steps = 0;
  };
  // CRC-32 of data()[0, end).
  uint32_t PrefixCRC32(int64_t end);
  struct CrcMemo {
    int64_t start;
    int64_t size;
    uint32_t crc;
  };
  static size_t CrcHash(int64_t start, int64_t size);

  // The remembered maxima of runs: (kind, stride, first position, count).
  // Blocks of fewer than 1 << kRunLevel slots are read directly.
  static constexpr int kRunLevel = 4;
  struct MaxMemo {
    const void* kind = nullptr;  // nullptr: empty
    int64_t stride = 0;
    int64_t pos = 0;
    int64_t count = 0;
    int64_t max = 0;
  };
  static size_t MaxHash(const void* kind, int64_t stride, int64_t pos, int64_t count);
  const MaxMemo* FindMax(const void* kind, int64_t stride, int64_t pos, int64_t count) const;
  void RememberMax(const void* kind, int64_t stride, int64_t pos, int64_t count, int64_t max);
  template <class Value>
  int64_t BlockMax(const void* kind, int64_t stride, int64_t pos, int level, Value& value);

  const Slot* FindSlot(const void* kind, uint64_t key, int64_t pos) const;
  void Remember(const void* kind, uint64_t key, int64_t pos, WalkEnd value);
  static size_t Hash(const void* kind, uint64_t key, int64_t pos);
  static size_t HashPair(uint64_t a, uint64_t b);

  kit::ByteView data_;
  std::vector<FindMemo> finds_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
  size_t walk_cap_ = 0;
  // The trails of the walks in progress, innermost last: the positions
  // walked, and for a walk whose key changes as it goes the key in force
  // at each (trail_keys_[i] beside trail_[i]; a walk of one key needs none).
  std::vector<int64_t> trail_;
  std::vector<uint64_t> trail_keys_;
  bool describing_ = false;
  // The tables built by Table, by kind, in the order they were built.
  struct BuiltTable {
    const void* kind;
    std::shared_ptr<const void> value;
  };
  std::vector<BuiltTable> tables_;
  int64_t crc_requests_ = 0;
  int64_t walk_steps_ = 0;
  mutable int64_t searched_ = 0;
  // Open-addressing table of remembered range CRCs (size -1: empty), at
  // most crc_cap_ entries.
  std::vector<CrcMemo> crcs_;
  size_t crc_used_ = 0;
  size_t crc_cap_ = 0;
  // prefix_[k]: CRC-32 of data()[0, k * kCrcStride).
  std::vector<uint32_t> prefix_;
  int64_t crc_bytes_ = 0;
  // Open-addressing table of run maxima, at most max_cap_ entries.
  std::vector<MaxMemo> maxima_;
  size_t max_used_ = 0;
  size_t max_cap_ = 0;
  int64_t run_slots_ = 0;
};

// The maximum over the block of 1 << level slots from pos, level at least
// kRunLevel: from the memo, or from its two halves (each from the memo or
// made the same way), the lowest level read directly. The halves are
// worked through on a stack of at most one frame per level, not by
// recursion.
template <class Value>
int64_t ScanContext::BlockMax(const void* kind, int64_t stride, int64_t pos, int level, Value& value) {
  struct Frame {
    int64_t pos;
    int level;
    int half;  // halves done
    int64_t max;
  };
  Frame stack[64];
  int top = 0;
  stack[0] = {pos, level, 0, std::numeric_limits<int64_t>::min()};
  int64_t ret = 0;
  for (;;) {
    Frame& f = stack[top];
    const int64_t span = int64_t{1} << f.level;
    bool done = false;
    if (f.half == 0) {
      if (const MaxMemo* m = FindMax(kind, stride, f.pos, span)) {
        ret = m->max;
        done = true;
      } else if (f.level == kRunLevel) {
        int64_t best = std::numeric_limits<int64_t>::min();
        for (int64_t i = 0; i < span; ++i) best = std::max(best, static_cast<int64_t>(value(f.pos + i * stride)));
        run_slots_ += span;
        RememberMax(kind, stride, f.pos, span, best);
        ret = best;
        done = true;
      }
    } else {
      f.max = std::max(f.max, ret);
      if (f.half == 2) {
        RememberMax(kind, stride, f.pos, span, f.max);
        ret = f.max;
        done = true;
      }
    }
    if (done) {
      if (top == 0) return ret;
      --top;
      continue;
    }
    // Work through the next half.
    const int64_t at = f.pos + (f.half == 0 ? 0 : (span / 2) * stride);
    ++f.half;
    stack[top + 1] = {at, f.level - 1, 0, std::numeric_limits<int64_t>::min()};
    ++top;
  }
}

template <auto Kind, class Value>
int64_t ScanContext::RunMax(int64_t start, int64_t stride, int64_t count, Value&& value) {
  static_assert(std::is_enum_v<decltype(Kind)> || std::is_integral_v<decltype(Kind)>,
                "a run is named by an enumerator (WalkKind for the catalogue's parsers)");
  const void* const kind = &kKindTag<Kind>;
  if (count <= 0) return std::numeric_limits<int64_t>::min();
  if (const MaxMemo* m = FindMax(kind, stride, start, count)) return m->max;
  // Slot indices along the stride: block boundaries are multiples of the
  // block size in index, so runs that share slots share blocks.
  int64_t i = start / stride;
  const int64_t first = start - i * stride;
  const int64_t end = i + count;
  int64_t best = std::numeric_limits<int64_t>::min();
  while (i < end) {
    int level = 0;
    while (level < 62 && (i & ((int64_t{1} << (level + 1)) - 1)) == 0 && (int64_t{1} << (level + 1)) <= end - i) {
      ++level;
    }
    const int64_t pos = first + i * stride;
    if (level < kRunLevel) {
      best = std::max(best, static_cast<int64_t>(value(pos)));
      ++run_slots_;
      ++i;
    } else {
      best = std::max(best, BlockMax(kind, stride, pos, level, value));
      i += int64_t{1} << level;
    }
  }
  RememberMax(kind, stride, start, count, best);
  return best;
}

template <auto Kind, class Step>
ScanContext::WalkEnd ScanContext::Walk(uint64_t key, int64_t p, Step&& step) {
  static_assert(std::is_enum_v<decltype(Kind)> || std::is_integral_v<decltype(Kind)>,
                "a walk is named by an enumerator (WalkKind for the catalogue's parsers)");
  const void* const kind = &kKindTag<Kind>;
  const int64_t n = static_cast<int64_t>(data_.size());
  // Forward until the walk ends or reaches a remembered position, then
  // hand the result back along this walk's part of the trail.
  const size_t base = trail_.size();
  constexpr bool kHistory = std::is_invocable_v<Step&, int64_t, uint64_t>;
  const uint64_t first_key = key;
  WalkEnd tail{};
  for (;;) {
    if (const Slot* s = p >= 0 ? FindSlot(kind, key, p) : nullptr) {
      tail = {s->end, s->steps};
      break;
    }
    ++walk_steps_;
    int64_t q = 0;
    uint64_t next_key = key;
    if constexpr (kHistory) {
      std::optional<WalkStep> next = step(p, key);
      if (!next) {
        tail = {p, 0};
        break;
      }
      q = next->next;
      next_key = next->key;
      trail_keys_.resize(trail_.size());
      trail_keys_.push_back(key);
    } else {
      std::optional<int64_t> next = step(p);
      if (!next) {
        tail = {p, 0};
        break;
      }
      q = *next;
    }
    trail_.push_back(p);
    if (!(q < n && q > p)) {
      tail = {q, 0};
      break;
    }
    p = q;
    key = next_key;
  }
  const size_t top = trail_.size();
  for (size_t i = top; i-- > base;) {
    tail.steps += 1;
    if ((top - i) % kStride == 0 && trail_[i] >= 0) {
      Remember(kind, kHistory ? trail_keys_[i] : first_key, trail_[i], tail);
    }
  }
  trail_.resize(base);
  if constexpr (kHistory) trail_keys_.resize(std::min(trail_keys_.size(), base));
  return tail;
}

template <auto Kind, class Build>
const std::invoke_result_t<Build&>& ScanContext::Table(Build&& build) {
  static_assert(std::is_enum_v<decltype(Kind)> || std::is_integral_v<decltype(Kind)>,
                "a table is named by an enumerator (WalkKind for the catalogue's parsers)");
  using Value = std::remove_cvref_t<std::invoke_result_t<Build&>>;
  const void* const kind = &kKindTag<Kind>;
  for (const BuiltTable& t : tables_) {
    if (t.kind == kind) return *static_cast<const Value*>(t.value.get());
  }
  auto made = std::make_shared<const Value>(build());
  const Value& ref = *made;
  tables_.push_back({kind, std::move(made)});
  return ref;
}

}  // namespace quillmora::rodizova
