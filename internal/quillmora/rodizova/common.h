// Helpers shared by the signature parsers, and the per-scan context that
// keeps their searches and walks linear over a whole scan.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmora/kit/bytes.h"

namespace quillmora::rodizova {

// ---- Per-scan context ----

// Made fresh by every Scan and handed to every parser call of that scan.
// Parsers that search from a candidate to the end of the buffer, or walk a
// chain of records, would cost quadratic time over a buffer full of
// candidates; the context remembers what earlier calls learnt about the same
// buffer. Every answer equals the one a plain search or walk would give.
class ScanContext {
 public:
  explicit ScanContext(kit::ByteView data) : data_(data) {}

  kit::ByteView data() const { return data_; }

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
  // walk (one value per parser walk, below kWalkKinds); step must depend
  // only on the buffer and the position.
  //
  // Walk<Kind>(p, step) gives the end and the count from p, where the
  // caller has already checked that p itself may be visited.
  static constexpr uint32_t kWalkKinds = 16;
  template <uint32_t Kind, class Step>
  WalkEnd Walk(int64_t p, Step&& step);

 private:
  static constexpr uint8_t kNulByte[1] = {0};
  static constexpr kit::ByteView kNul{kNulByte, 1};

  struct FindMemo {
    kit::Bytes needle;
    // No occurrence starts in [lo, hit); `hit` is the first one at or after
    // lo (or the buffer length when there is none).
    int64_t lo;
    int64_t hit;
  };
  int64_t SearchRaw(kit::ByteView needle, int64_t from, int64_t limit) const;

  // Open-addressing table from (kind, position) to the walk's end from
  // there. Capped: past the cap nothing more is remembered (the walks stay
  // correct, just no longer memoised).
  struct Slot {
    uint64_t key = 0;  // (position + 1) << 4 | kind; 0 = empty
    int64_t end = 0;
    int64_t steps = 0;
  };
  static constexpr size_t kMaxWalkEntries = size_t{1} << 20;
  const Slot* FindSlot(uint64_t key) const;
  void Remember(uint64_t key, WalkEnd value);

  kit::ByteView data_;
  std::vector<FindMemo> finds_;
  std::vector<Slot> slots_;
  size_t used_ = 0;
  std::vector<std::pair<int64_t, WalkEnd>> trail_;
};

template <uint32_t Kind, class Step>
ScanContext::WalkEnd ScanContext::Walk(int64_t p, Step&& step) {
  // Two walks of one kind would share their memo entries.
  static_assert(Kind < kWalkKinds, "walk kinds are numbered below kWalkKinds");
  const int64_t n = static_cast<int64_t>(data_.size());
  auto key_of = [](int64_t pos) { return (static_cast<uint64_t>(pos) + 1) << 4 | Kind; };
  // Forward until the walk ends or reaches a remembered position, then
  // hand the result back along the trail.
  trail_.clear();
  WalkEnd tail{};
  for (;;) {
    if (const Slot* s = p >= 0 ? FindSlot(key_of(p)) : nullptr) {
      tail = {s->end, s->steps};
      break;
    }
    std::optional<int64_t> next = step(p);
    if (!next) {
      tail = {p, 0};
      break;
    }
    trail_.push_back({p, {}});
    const int64_t q = *next;
    if (!(q < n && q > p)) {
      tail = {q, 0};
      break;
    }
    p = q;
  }
  for (size_t i = trail_.size(); i-- > 0;) {
    tail.steps += 1;
    if (trail_[i].first >= 0) Remember(key_of(trail_[i].first), tail);
  }
  return tail;
}

// ---- Shared parser helpers ----

// UTC date and time of a 32-bit Unix time: "2023-11-14 22:13:20".
std::string EpochToString(uint32_t seconds);

// Text of the bytes before the first NUL byte, or of all of them.
std::string GetCString(kit::ByteView b);

// The loop guard of block walks: the next position lies below the length
// and, once there was a previous step, strictly beyond it.
bool IsOffsetSafe(int64_t length, int64_t next, std::optional<int64_t> previous);

// CRC-32 with the IEEE 802.3 polynomial (zlib, gzip, PNG).
uint32_t CRC32(kit::ByteView b);
// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value all
// ones, final complement.
uint32_t crc32c(kit::ByteView b);

bool containsInt(std::span<const int64_t> list, int64_t v);

// The text for a key of a constant table, or the fallback.
std::string_view lookupMap(std::span<const std::pair<int64_t, std::string_view>> table, int64_t key,
                           std::string_view fallback);

// 10 to 126 inclusive: line feed and the control codes up to 31 count, tab
// and DEL do not.
constexpr bool IsPrintableASCII(uint8_t b) { return b >= 10 && b <= 126; }
constexpr bool IsASCIINumber(uint8_t b) { return b >= '0' && b <= '9'; }

// Unsigned little-endian value of the first four bytes (missing bytes of a
// shorter string read as 0).
uint32_t LE32(kit::ByteView b);

bool byteInSlice(uint8_t b, std::span<const uint8_t> list);

}  // namespace quillmora::rodizova
