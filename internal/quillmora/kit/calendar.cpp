#include "quillmora/kit/calendar.h"

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/text.h"

namespace quillmora::kit {

namespace {

// a / b and a % b rounded toward negative infinity (b > 0).
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0 && a < 0) ? 1 : 0); }

}  // namespace

CivilTime CivilFromUnix(int64_t seconds) {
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

std::string FormatUTCSeconds(int64_t seconds) {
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
