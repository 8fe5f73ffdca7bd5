#include "quillmora/rodizova/context.h"

#include <algorithm>
#include <cstring>

#include "quillmora/binfmt/checksum.h"

namespace quillmora::rodizova {

namespace {

// How common a byte value is in the data a scan meets (zero runs, 0xFF
// padding, text), lower for rarer: the search looks for the needle's rarest
// byte first.
int ByteCommonness(uint8_t c) {
  if (c == 0x00) return 4;
  if (c == 0xFF) return 3;
  if (c == ' ' || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return 2;
  if (c >= 0x20 && c < 0x7F) return 1;
  return 0;
}

}  // namespace

// The first occurrence of needle (two bytes or more) starting in [from,
// limit), or -1; limit + size - 1 must lie inside the buffer. memchr finds the
// candidates by the needle's rarest byte and each is compared in full. A
// library substring search spends a comparison on every position of a zero
// run for a needle that ends in zeros (as the ZIP end-record needle does);
// data that holds the anchor byte at most positions instead goes to the
// library search after a number of false candidates that keeps the work
// linear.
int64_t ScanContext::AnchoredSearch(const uint8_t* base, kit::ByteView needle, int64_t from,
                                    int64_t limit) {
  const int64_t m = static_cast<int64_t>(needle.size());
  int64_t anchor = 0;
  for (int64_t i = 1; i < m; ++i) {
    if (ByteCommonness(needle[static_cast<size_t>(i)]) <
        ByteCommonness(needle[static_cast<size_t>(anchor)])) {
      anchor = i;
    }
  }
  const uint8_t a = needle[static_cast<size_t>(anchor)];
  int64_t s = from;
  int64_t misses = 0;
  while (s < limit) {
    if (misses > 64 + (s - from) / 16) {
      // memmem over [s, limit + m - 1) finds exactly the starts below limit.
      const void* hit = memmem(base + s, static_cast<size_t>(limit - s + m - 1), needle.data(),
                               static_cast<size_t>(m));
      return hit ? static_cast<const uint8_t*>(hit) - base : -1;
    }
    const void* hit = std::memchr(base + s + anchor, a, static_cast<size_t>(limit - s));
    if (hit == nullptr) return -1;
    const int64_t at = static_cast<const uint8_t*>(hit) - base - anchor;
    if (std::memcmp(base + at, needle.data(), static_cast<size_t>(m)) == 0) return at;
    ++misses;
    s = at + 1;
  }
  return -1;
}

ScanContext::ScanContext(kit::ByteView data)
    : data_(data), walk_cap_(data.size() / 4 + 4096), crc_cap_(data.size() / 32 + 1024),
      max_cap_(data.size() / 16 + 4096) {}

int64_t ScanContext::SearchRaw(kit::ByteView needle, int64_t from, int64_t limit) const {
  // First occurrence starting in [from, limit), or -1.
  const int64_t n = static_cast<int64_t>(data_.size());
  const int64_t m = static_cast<int64_t>(needle.size());
  if (from < 0) from = 0;
  limit = std::min(limit, n - m + 1);
  if (from >= limit) return -1;
  if (m == 0) return from;
  const uint8_t* base = data_.data();

  if (m == 1) {
    const void* hit = std::memchr(base + from, needle[0], static_cast<size_t>(limit - from));
    const int64_t at = hit ? static_cast<const uint8_t*>(hit) - base : -1;
    searched_ += (at < 0 ? limit : at + 1) - from;
    return at;
  }
  const int64_t at = AnchoredSearch(base, needle, from, limit);
  searched_ += (at < 0 ? limit : at + 1) - from;
  return at;
}

int64_t ScanContext::NextOccurrence(kit::ByteView needle, int64_t from) {
  const int64_t n = static_cast<int64_t>(data_.size());
  if (from < 0) from = 0;
  if (from >= n) return -1;
  FindMemo* memo = nullptr;
  for (FindMemo& f : finds_) {
    if (f.needle.size() == needle.size() &&
        std::equal(f.needle.begin(), f.needle.end(), needle.begin())) {
      memo = &f;
      break;
    }
  }
  if (memo == nullptr) {
    int64_t hit = SearchRaw(needle, from, n);
    finds_.push_back({kit::Bytes(needle.begin(), needle.end()), from, hit < 0 ? n : hit});
    return hit;
  }
  if (from >= memo->lo && from <= memo->hit) {
    // Nothing starts in [lo, hit), so the first one at or after `from` is
    // the remembered one.
  } else if (from < memo->lo) {
    int64_t hit = SearchRaw(needle, from, memo->lo);
    if (hit >= 0) memo->hit = hit;
    memo->lo = from;
  } else {
    int64_t hit = SearchRaw(needle, from, n);
    memo->lo = from;
    memo->hit = hit < 0 ? n : hit;
  }
  return memo->hit >= n ? -1 : memo->hit;
}

size_t ScanContext::HashPair(uint64_t a, uint64_t b) {
  uint64_t h = a * 0x9E3779B97F4A7C15ull;
  h ^= b + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<size_t>(h ^ (h >> 31));
}

size_t ScanContext::Hash(const void* kind, uint64_t key, int64_t pos) {
  return HashPair(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(kind)) ^ (key * 0xD6E8FEB86659FD93ull),
                  static_cast<uint64_t>(pos));
}

const ScanContext::Slot* ScanContext::FindSlot(const void* kind, uint64_t key, int64_t pos) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = Hash(kind, key, pos) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.kind == kind && s.key == key && s.pos == pos) return &s;
    if (s.kind == nullptr) return nullptr;
  }
}

void ScanContext::Remember(const void* kind, uint64_t key, int64_t pos, WalkEnd value) {
  if (used_ >= walk_cap_) return;
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(1024, old.size() * 2), Slot{});
    used_ = 0;
    for (const Slot& s : old) {
      if (s.kind != nullptr) Remember(s.kind, s.key, s.pos, {s.end, s.steps});
    }
  }
  const size_t mask = slots_.size() - 1;
  for (size_t i = Hash(kind, key, pos) & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.kind == kind && s.key == key && s.pos == pos) {
      s.end = value.end;
      s.steps = value.steps;
      return;
    }
    if (s.kind == nullptr) {
      s = {kind, key, pos, value.end, value.steps};
      ++used_;
      return;
    }
  }
}

size_t ScanContext::MaxHash(const void* kind, int64_t stride, int64_t pos, int64_t count) {
  return HashPair(HashPair(reinterpret_cast<uintptr_t>(kind), static_cast<uint64_t>(stride)),
                  HashPair(static_cast<uint64_t>(pos), static_cast<uint64_t>(count)));
}

const ScanContext::MaxMemo* ScanContext::FindMax(const void* kind, int64_t stride, int64_t pos,
                                                 int64_t count) const {
  if (maxima_.empty()) return nullptr;
  const size_t mask = maxima_.size() - 1;
  for (size_t i = MaxHash(kind, stride, pos, count) & mask;; i = (i + 1) & mask) {
    const MaxMemo& m = maxima_[i];
    if (m.kind == kind && m.stride == stride && m.pos == pos && m.count == count) return &m;
    if (m.kind == nullptr) return nullptr;
  }
}

void ScanContext::RememberMax(const void* kind, int64_t stride, int64_t pos, int64_t count, int64_t max) {
  if (max_used_ >= max_cap_) return;
  if ((max_used_ + 1) * 2 > maxima_.size()) {
    std::vector<MaxMemo> old = std::move(maxima_);
    maxima_.assign(std::max<size_t>(256, old.size() * 2), MaxMemo{});
    max_used_ = 0;
    for (const MaxMemo& m : old) {
      if (m.kind != nullptr) RememberMax(m.kind, m.stride, m.pos, m.count, m.max);
    }
  }
  const size_t mask = maxima_.size() - 1;
  for (size_t i = MaxHash(kind, stride, pos, count) & mask;; i = (i + 1) & mask) {
    MaxMemo& m = maxima_[i];
    if (m.kind == kind && m.stride == stride && m.pos == pos && m.count == count) return;
    if (m.kind == nullptr) {
      m = {kind, stride, pos, count, max};
      ++max_used_;
      return;
    }
  }
}

size_t ScanContext::CrcHash(int64_t start, int64_t size) {
  return HashPair(static_cast<uint64_t>(start), static_cast<uint64_t>(size));
}

uint32_t ScanContext::PrefixCRC32(int64_t end) {
  if (prefix_.empty()) prefix_.push_back(0);
  const size_t k = static_cast<size_t>(end / kCrcStride);
  while (prefix_.size() <= k) {
    const int64_t at = static_cast<int64_t>(prefix_.size() - 1) * kCrcStride;
    prefix_.push_back(binfmt::CRC32Update(
        prefix_.back(), data_.subspan(static_cast<size_t>(at), static_cast<size_t>(kCrcStride))));
    crc_bytes_ += kCrcStride;
  }
  const int64_t from = static_cast<int64_t>(k) * kCrcStride;
  crc_bytes_ += end - from;
  return binfmt::CRC32Update(prefix_[k],
                             data_.subspan(static_cast<size_t>(from), static_cast<size_t>(end - from)));
}

uint32_t ScanContext::RangeCRC32(int64_t start, int64_t size) {
  ++crc_requests_;
  if (!crcs_.empty()) {
    const size_t mask = crcs_.size() - 1;
    for (size_t i = CrcHash(start, size) & mask;; i = (i + 1) & mask) {
      const CrcMemo& c = crcs_[i];
      if (c.start == start && c.size == size) return c.crc;
      if (c.size < 0) break;
    }
  }
  uint32_t crc;
  // Directly while that has cost less than one pass over the buffer; a
  // scan meets one or two large ranges, and only a buffer built to name
  // many reaches the prefix CRCs.
  if (size < 2 * kCrcStride || crc_bytes_ + size <= static_cast<int64_t>(data_.size())) {
    crc = binfmt::CRC32(data_.subspan(static_cast<size_t>(start), static_cast<size_t>(size)));
    crc_bytes_ += size;
  } else {
    // CRC(B) from CRC(A) and CRC(A B), A the bytes before the range.
    const uint32_t before = PrefixCRC32(start);
    crc = PrefixCRC32(start + size) ^ binfmt::CRC32Combine(before, 0, size);
  }
  if (crc_used_ >= crc_cap_) return crc;
  if ((crc_used_ + 1) * 2 > crcs_.size()) {
    std::vector<CrcMemo> old = std::move(crcs_);
    crcs_.assign(std::max<size_t>(64, old.size() * 2), CrcMemo{0, -1, 0});
    const size_t m = crcs_.size() - 1;
    for (const CrcMemo& c : old) {
      if (c.size < 0) continue;
      size_t i = CrcHash(c.start, c.size) & m;
      while (crcs_[i].size >= 0) i = (i + 1) & m;
      crcs_[i] = c;
    }
  }
  const size_t m = crcs_.size() - 1;
  size_t i = CrcHash(start, size) & m;
  while (crcs_[i].size >= 0) i = (i + 1) & m;
  crcs_[i] = {start, size, crc};
  ++crc_used_;
  return crc;
}

}  // namespace quillmora::rodizova
