// Calendar dates of Unix seconds in UTC, computed arithmetically on the
// proleptic Gregorian calendar: no time zone, no locale and no C library
// time functions are involved, so the same seconds always give the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quillmora::kit {

struct CivilTime {
  int64_t Year = 1970;
  int Month = 1;  // 1-12
  int Day = 1;    // 1-31
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// The UTC date and time of seconds since 1970-01-01 00:00:00 UTC; defined
// for every signed 64-bit value (times before 1970 count backwards).
CivilTime CivilFromUnix(int64_t seconds);

// "2001-09-09T01:46:40Z": whole seconds, zone letter Z. The year is written
// with at least four digits.
std::string FormatUTCSeconds(int64_t seconds);

// The width of that text for the years 0 to 9999.
inline constexpr size_t kUTCSecondsWidth = 20;
// Writes FormatUTCSeconds's text at out (kUTCSecondsWidth bytes, no
// terminator) when the year is from 0 to 9999; otherwise writes nothing
// and returns false. For callers that write many dates straight into an
// output buffer.
bool PutUTCSeconds(int64_t seconds, char* out);

// RFC 3339 text of seconds as a clock utc_offset seconds east of UTC shows
// it: "2001-09-09T03:46:40+02:00", or with Z for an offset of 0. The offset
// is written in whole minutes.
std::string FormatRFC3339Seconds(int64_t seconds, int64_t utc_offset);

}  // namespace quillmora::kit
