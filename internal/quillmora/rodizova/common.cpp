#include "quillmora/rodizova/common.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "quillmora/kit/calendar.h"
#include "quillmora/kit/text.h"

namespace quillmora::rodizova {

// ---- ScanContext ----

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
    return hit ? static_cast<const uint8_t*>(hit) - base : -1;
  }
  // memmem over [from, limit + m - 1) finds exactly the starts below limit.
  const void* hit = memmem(base + from, static_cast<size_t>(limit - from + m - 1), needle.data(),
                           static_cast<size_t>(m));
  return hit ? static_cast<const uint8_t*>(hit) - base : -1;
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

const ScanContext::Slot* ScanContext::FindSlot(uint64_t key) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  for (size_t i = (key * 0x9E3779B97F4A7C15ull) >> 20 & mask;; i = (i + 1) & mask) {
    if (slots_[i].key == key) return &slots_[i];
    if (slots_[i].key == 0) return nullptr;
  }
}

void ScanContext::Remember(uint64_t key, WalkEnd value) {
  if (used_ >= kMaxWalkEntries) return;
  if ((used_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(1024, old.size() * 2), Slot{});
    used_ = 0;
    for (const Slot& s : old) {
      if (s.key != 0) Remember(s.key, {s.end, s.steps});
    }
  }
  const size_t mask = slots_.size() - 1;
  for (size_t i = (key * 0x9E3779B97F4A7C15ull) >> 20 & mask;; i = (i + 1) & mask) {
    if (slots_[i].key == key) {
      slots_[i].end = value.end;
      slots_[i].steps = value.steps;
      return;
    }
    if (slots_[i].key == 0) {
      slots_[i] = {key, value.end, value.steps};
      ++used_;
      return;
    }
  }
}

// ---- Helpers ----

std::string EpochToString(uint32_t seconds) {
  const kit::CivilTime t = kit::CivilFromUnix(seconds);
  return kit::Sprintf("%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(t.Year), t.Month,
                      t.Day, t.Hour, t.Minute, t.Second);
}

std::string GetCString(kit::ByteView b) {
  if (b.empty()) return std::string();
  const void* nul = std::memchr(b.data(), 0, b.size());
  const size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - b.data()) : b.size();
  return std::string(reinterpret_cast<const char*>(b.data()), len);
}

bool IsOffsetSafe(int64_t length, int64_t next, std::optional<int64_t> previous) {
  if (next >= length) return false;
  return !previous || next > *previous;
}

uint32_t CRC32(kit::ByteView b) {
  uLong crc = crc32(0L, Z_NULL, 0);
  const uint8_t* p = b.data();
  size_t left = b.size();
  // zlib takes the length as a 32-bit count.
  while (left > 0) {
    const uInt chunk = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    crc = crc32(crc, p, chunk);
    p += chunk;
    left -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

namespace {
constexpr std::array<uint32_t, 256> MakeCrc32cTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kCrc32cTable = MakeCrc32cTable();
}  // namespace

uint32_t crc32c(kit::ByteView b) {
  // Table-driven; the same values as shifting the polynomial bit by bit.
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t x : b) c = kCrc32cTable[(c ^ x) & 0xFF] ^ (c >> 8);
  return ~c;
}

bool containsInt(std::span<const int64_t> list, int64_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string_view lookupMap(std::span<const std::pair<int64_t, std::string_view>> table, int64_t key,
                           std::string_view fallback) {
  for (const auto& [k, text] : table) {
    if (k == key) return text;
  }
  return fallback;
}

uint32_t LE32(kit::ByteView b) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && i < b.size(); ++i) v |= static_cast<uint32_t>(b[i]) << (8 * i);
  return v;
}

bool byteInSlice(uint8_t b, std::span<const uint8_t> list) {
  return std::find(list.begin(), list.end(), b) != list.end();
}

}  // namespace quillmora::rodizova
