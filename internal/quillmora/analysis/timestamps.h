// Timestamp discovery: dates stored as numbers in a byte range. At every
// fourth byte from the start of the range five encodings of a point in time
// are tried in a fixed order, and the first that gives a time from
// 1990-01-01 00:00:00 to 2050-12-31 00:00:00 UTC (both included) is a hit:
//
//   unix_le, unix_be  4 bytes  signed 32-bit seconds since 1970
//   filetime_le       8 bytes  unsigned 100-ns intervals since 1601
//   webkit_le         8 bytes  unsigned microseconds since 1601
//   ole_le            8 bytes  IEEE double, days since 1899-12-30 (only
//                              when above 2 and below 75000)
//
// The 8-byte kinds are tried only where neither 4-byte kind gave a hit and
// 8 bytes of the range remain; hits may overlap.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/document/document.h"
#include "quillmora/kit/error.h"

namespace quillmora::analysis {

// In the order they are tried.
enum class TimestampKind : uint8_t { UnixLE, UnixBE, FiletimeLE, WebkitLE, OleLE };
inline constexpr size_t kTimestampKinds = 5;
// "unix_le", "unix_be", "filetime_le", "webkit_le", "ole_le".
std::string_view TimestampKindName(TimestampKind k);

inline constexpr int64_t kTimestampEarliest = 631152000;   // 1990-01-01 00:00:00 UTC
inline constexpr int64_t kTimestampLatest = 2556057600;    // 2050-12-31 00:00:00 UTC
inline constexpr int64_t kTimestampChunk = 1 << 20;
inline constexpr int64_t kDefaultTimestampMax = 20000;

struct TimestampHit {
  int64_t Offset = 0;  // document offset of the value's first byte
  int64_t Unix = 0;    // seconds since 1970-01-01 UTC
  int32_t Length = 4;  // 4 or 8
  TimestampKind Kind = TimestampKind::UnixLE;
  friend bool operator==(const TimestampHit&, const TimestampHit&) = default;
};

struct TimestampScan {
  std::vector<TimestampHit> Hits;             // ascending offsets
  std::array<int64_t, kTimestampKinds> Counts{};  // hits per kind, by TimestampKind
};

// The readings of the bytes at p, in seconds since 1970 (ole_le: nothing
// outside its range of days). Exposed for tests.
int64_t unixLE(const uint8_t* p);
int64_t unixBE(const uint8_t* p);
int64_t filetimeLE(const uint8_t* p);
int64_t webkitLE(const uint8_t* p);
// false when the double is not above 2 and below 75000 days (NaN included).
bool oleLE(const uint8_t* p, int64_t* seconds);

// The hit's "iso" text: the time in UTC, "2001-09-09T01:46:40Z".
std::string TimestampISO(int64_t unix_seconds);

// A negative length reaches to the end of the document; max 0 or less means
// 20000, and at most max hits are kept. The range is read in 1 MiB chunks
// with 7 bytes of read-ahead, each read cut at the end of the range and of
// the document; a negative start, or a chunk that would start past the
// document's end while the range goes on, fails with "range start out of
// bounds".
kit::Result<TimestampScan> ScanTimestamps(const document::Document& doc, int64_t start,
                                          int64_t length, int64_t max);

namespace detail {
// ScanTimestamps with the chunk given (a positive multiple of 4), so that
// tests can put many chunk boundaries into small documents.
kit::Result<TimestampScan> scanTimestampsChunked(const document::Document& doc, int64_t start,
                                                 int64_t length, int64_t max, int64_t chunk);
}  // namespace detail

}  // namespace quillmora::analysis
