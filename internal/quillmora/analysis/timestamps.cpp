#include "quillmora/analysis/timestamps.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/calendar.h"
#include "quillmora/kit/limits.h"
#include "quillmora/kit/text.h"

namespace quillmora::analysis {

std::string_view TimestampKindName(TimestampKind k) {
  switch (k) {
    case TimestampKind::UnixLE:
      return "unix_le";
    case TimestampKind::UnixBE:
      return "unix_be";
    case TimestampKind::FiletimeLE:
      return "filetime_le";
    case TimestampKind::WebkitLE:
      return "webkit_le";
    case TimestampKind::OleLE:
      return "ole_le";
  }
  return "unix_le";
}

namespace {

// Seconds from 1601-01-01 to 1970-01-01, and from 1899-12-30 to 1970-01-01.
constexpr int64_t kSince1601 = 11644473600;
constexpr int64_t kOleEpoch = -2209161600;

uint32_t Load32LE(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

uint64_t Load64LE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

bool Plausible(int64_t s) { return s >= kTimestampEarliest && s <= kTimestampLatest; }

// False when none of the 8-byte readings of p can be plausible. The window
// pins the top 16 bits of each: FILETIME counts of 1990-2050 lie from
// 0x01B4... to 0x01F8..., WebKit counts from 0x002B... to 0x0032..., and
// the OLE days of the window (32874 to 55154) are doubles from 2^15 to
// 2^16, whose sign and exponent give 0x40E. Most bytes of most files fail
// all three, and then the divisions and the double are skipped.
bool MayHoldTime(const uint8_t* p) {
  const auto top = static_cast<uint32_t>(Load64LE(p) >> 48);
  return top - 0x002Bu <= 0x0032u - 0x002Bu || top - 0x01B4u <= 0x01F8u - 0x01B4u ||
         top - 0x40E0u <= 0x40EFu - 0x40E0u;
}

}  // namespace

int64_t unixLE(const uint8_t* p) { return static_cast<int32_t>(Load32LE(p)); }

int64_t unixBE(const uint8_t* p) { return static_cast<int32_t>(__builtin_bswap32(Load32LE(p))); }

// The quotients are below 2^61, so the subtraction cannot overflow.
int64_t filetimeLE(const uint8_t* p) {
  return static_cast<int64_t>(Load64LE(p) / 10000000) - kSince1601;
}

int64_t webkitLE(const uint8_t* p) { return static_cast<int64_t>(Load64LE(p) / 1000000) - kSince1601; }

bool oleLE(const uint8_t* p, int64_t* seconds) {
  const double days = std::bit_cast<double>(Load64LE(p));
  // The comparisons also turn NaN away; inside them the product is far
  // from the limits of a 64-bit integer.
  if (!(days > 2 && days < 75000)) return false;
  *seconds = kOleEpoch + kit::TruncReal(days * 86400.0);
  return true;
}

std::string TimestampISO(int64_t unix_seconds) { return kit::FormatUTCSeconds(unix_seconds); }

namespace detail {

kit::Result<TimestampScan> scanTimestampsChunked(const document::Document& doc, int64_t start,
                                                 int64_t length, int64_t max, int64_t chunk) {
  if (length < 0) length = kit::SatSub(doc.Size(), start);
  if (max <= 0) max = kDefaultTimestampMax;
  if (chunk < 4 || chunk % 4 != 0) chunk = kTimestampChunk;
  const int64_t end = kit::SatAdd(start, length);

  TimestampScan out;
  auto& hits = out.Hits;
  const auto cap = static_cast<size_t>(max);
  // A max beyond the ceiling on list items fails the scan once the list
  // reaches that ceiling.
  bool full = false;
  const uint64_t ceiling = kit::MaxListItems();
  auto add = [&](TimestampKind k, int64_t off, int32_t len, int64_t s) {
    if (hits.size() >= ceiling) {
      full = true;
      return;
    }
    hits.push_back(TimestampHit{off, s, len, k});
    out.Counts[static_cast<size_t>(k)] += 1;
  };

  kit::Bytes buf;
  for (int64_t pos = start; pos < end && hits.size() < cap;) {
    const int64_t chunk_end = std::min(end, kit::SatAdd(pos, chunk));
    // Seven bytes past the chunk, so that an 8-byte value starting in it is
    // read whole; never past the end of the range.
    const int64_t n = std::min(end, kit::SatAdd(chunk_end, 7)) - pos;
    if (auto st = doc.RangeInto(pos, n, buf); !st) return kit::Fail(st.error());
    const uint8_t* p = buf.data();
    const int64_t have = static_cast<int64_t>(buf.size());
    const int64_t positions = chunk_end - pos;
    for (int64_t j = 0; j < positions && hits.size() < cap && !full; j += 4) {
      const int64_t left = have - j;
      if (left < 4) break;  // the document ended inside the chunk
      const int64_t off = pos + j;
      const uint8_t* at = p + j;
      if (int64_t s = unixLE(at); Plausible(s)) {
        add(TimestampKind::UnixLE, off, 4, s);
        continue;
      }
      if (int64_t s = unixBE(at); Plausible(s)) {
        add(TimestampKind::UnixBE, off, 4, s);
        continue;
      }
      if (left < 8 || !MayHoldTime(at)) continue;
      if (int64_t s = filetimeLE(at); Plausible(s)) {
        add(TimestampKind::FiletimeLE, off, 8, s);
      } else if (int64_t w = webkitLE(at); Plausible(w)) {
        add(TimestampKind::WebkitLE, off, 8, w);
      } else if (int64_t o = 0; oleLE(at, &o) && Plausible(o)) {
        add(TimestampKind::OleLE, off, 8, o);
      }
    }
    if (full) return kit::Fail(kit::TooManyItems());
    pos = chunk_end;
  }
  return out;
}

}  // namespace detail

kit::Result<TimestampScan> ScanTimestamps(const document::Document& doc, int64_t start,
                                          int64_t length, int64_t max) {
  return detail::scanTimestampsChunked(doc, start, length, max, kTimestampChunk);
}

}  // namespace quillmora::analysis
