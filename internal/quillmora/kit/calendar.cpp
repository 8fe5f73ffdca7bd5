#include "quillmora/kit/calendar.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/text.h"

namespace quillmora::kit {

namespace {

// a / b and a % b rounded toward negative infinity (b > 0).
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0 && a < 0) ? 1 : 0); }

}  // namespace

CivilTime CivilFromUnix(int64_t seconds) {
  // Times from 1970 to 2106, the usual case by far (file times, the
  // timestamp scan's hits): the date of the day count by Neri and
  // Schneider's 32-bit steps (Euclidean affine functions: multiplications
  // and shifts, no division the compiler has to expand), which give the
  // same date as the general path below.
  if (seconds >= 0 && seconds <= UINT32_MAX) {
    const auto s = static_cast<uint32_t>(seconds);
    // Days counted from 1 March of a year 82 eras (of 400 years) before
    // year 0, so that every count is positive.
    constexpr uint32_t kEras = 82;
    constexpr uint32_t kShift = 719468 + 146097 * kEras;
    const uint32_t n1 = 4 * (s / 86400 + kShift) + 3;
    const uint32_t century = n1 / 146097;
    const uint32_t n2 = (n1 % 146097) | 3;
    const uint64_t p2 = uint64_t{2939745} * n2;
    const auto year_of_century = static_cast<uint32_t>(p2 >> 32);
    const uint32_t day_of_year = static_cast<uint32_t>(p2) / 2939745 / 4;  // from 1 March
    const uint32_t n3 = 2141 * day_of_year + 197913;
    const bool jan_feb = day_of_year >= 306;
    const uint32_t month = n3 >> 16;  // 3 to 14
    const uint32_t rem = s % 86400;
    CivilTime t;
    t.Year = static_cast<int64_t>(100 * century + year_of_century) - 400 * int64_t{kEras} + (jan_feb ? 1 : 0);
    t.Month = static_cast<int>(jan_feb ? month - 12 : month);
    t.Day = static_cast<int>((n3 & 0xFFFF) / 2141 + 1);
    t.Hour = static_cast<int>(rem / 3600);
    t.Minute = static_cast<int>(rem / 60 % 60);
    t.Second = static_cast<int>(rem % 60);
    return t;
  }
  const int64_t days = FloorDiv(seconds, 86400);
  int64_t rem = seconds % 86400;  // days * 86400 itself may leave the range
  if (rem < 0) rem += 86400;
  // Days since 0000-03-01, split into 400-year eras of 146,097 days; March
  // first puts the leap day at the end of each year.
  const int64_t z = days + 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;                                        // 0..146096
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                 // 0..365
  const int64_t mp = (5 * doy + 2) / 153;                                      // 0..11, from March
  CivilTime t;
  t.Day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.Month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  t.Year = yoe + era * 400 + (t.Month <= 2 ? 1 : 0);
  t.Hour = static_cast<int>(rem / 3600);
  t.Minute = static_cast<int>(rem / 60 % 60);
  t.Second = static_cast<int>(rem % 60);
  return t;
}

namespace {

// "00" to "99".
constexpr auto kDigitPairs = [] {
  std::array<char, 200> t{};
  for (int v = 0; v < 100; ++v) {
    t[static_cast<size_t>(2 * v)] = static_cast<char>('0' + v / 10);
    t[static_cast<size_t>(2 * v + 1)] = static_cast<char>('0' + v % 10);
  }
  return t;
}();

// Two decimal digits of v (0-99) at d.
inline void Put2(char* d, int v) { std::memcpy(d, kDigitPairs.data() + 2 * v, 2); }

}  // namespace

bool PutUTCSeconds(int64_t seconds, char* out) {
  const CivilTime t = CivilFromUnix(seconds);
  if (t.Year < 0 || t.Year > 9999) return false;
  const int year = static_cast<int>(t.Year);
  Put2(out, year / 100);
  Put2(out + 2, year % 100);
  out[4] = '-';
  Put2(out + 5, t.Month);
  out[7] = '-';
  Put2(out + 8, t.Day);
  out[10] = 'T';
  Put2(out + 11, t.Hour);
  out[13] = ':';
  Put2(out + 14, t.Minute);
  out[16] = ':';
  Put2(out + 17, t.Second);
  out[19] = 'Z';
  return true;
}

std::string FormatUTCSeconds(int64_t seconds) {
  std::string fixed(kUTCSecondsWidth, '\0');
  if (PutUTCSeconds(seconds, fixed.data())) return fixed;
  const CivilTime t = CivilFromUnix(seconds);
  return Sprintf("%04lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(t.Year), t.Month, t.Day,
                 t.Hour, t.Minute, t.Second);
}

std::string FormatRFC3339Seconds(int64_t seconds, int64_t utc_offset) {
  if (utc_offset == 0) return FormatUTCSeconds(seconds);
  const CivilTime t = CivilFromUnix(SatAdd(seconds, utc_offset));
  const int64_t minutes = (utc_offset < 0 ? -utc_offset : utc_offset) / 60;
  return Sprintf("%04lld-%02d-%02dT%02d:%02d:%02d%c%02lld:%02lld", static_cast<long long>(t.Year), t.Month,
                 t.Day, t.Hour, t.Minute, t.Second, utc_offset < 0 ? '-' : '+',
                 static_cast<long long>(minutes / 60), static_cast<long long>(minutes % 60));
}

}  // namespace quillmora::kit
