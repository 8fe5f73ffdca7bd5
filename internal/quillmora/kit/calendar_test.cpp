#include "quillmora/kit/calendar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace quillmora::kit {
namespace {

TEST(Calendar, KnownInstants) {
  struct Case { int64_t s; const char* text; };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-86400, "1969-12-31T00:00:00Z"},
      {1000000000, "2001-09-09T01:46:40Z"},
      {946684800, "2000-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {631152000, "1990-01-01T00:00:00Z"},
      {2556057600, "2050-12-31T00:00:00Z"},
      {2147483647, "2038-01-19T03:14:07Z"},
      {-2209161600, "1899-12-30T00:00:00Z"},
      {-11644473600, "1601-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {4107542400, "2100-03-01T00:00:00Z"},  // 2100 is no leap year
  };
  for (const auto& c : cases) EXPECT_EQ(FormatUTCSeconds(c.s), c.text) << c.s;
}

// Against the C library's UTC conversion over days on both sides of 1970,
// across leap years and century rules.
TEST(Calendar, AgreesWithGmtime) {
  // Each step is seven days plus 1 hour and 7 seconds, so the time of day shifts along with the
  // date and the hour, minute and second fields are exercised too.
  for (int64_t s = -12219292800; s < 32503680000; s += 86400 * 7 + 3607) {
    const time_t tt = static_cast<time_t>(s);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    const CivilTime c = CivilFromUnix(s);
    // The C library counts years from 1900 and months from 0, hence the two additions.
    ASSERT_EQ(c, (CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec}))
        << s;
  }
}

// Every day from 1970 to the end of the unsigned 32-bit seconds, at a
// time of day that moves through the hours, in the dates and in the fixed
// text, against the C library; one second on either side of that stretch
// goes the general way and still agrees.
TEST(Calendar, EveryDayOfThe32BitStretchAgreesWithGmtime) {
  std::vector<int64_t> instants = {-1, 0, int64_t{UINT32_MAX}, int64_t{UINT32_MAX} + 1};
  for (int64_t day = 0; day * 86400 <= int64_t{UINT32_MAX}; ++day) {
    instants.push_back(std::min<int64_t>(day * 86400 + (day * 3607) % 86400, UINT32_MAX));
  }
  for (const int64_t s : instants) {
    const time_t tt = static_cast<time_t>(s);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    ASSERT_EQ(CivilFromUnix(s), (CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                           tm.tm_sec}))
        << s;
    char want[32];
    ASSERT_EQ(std::strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%SZ", &tm), kUTCSecondsWidth);
    char got[kUTCSecondsWidth];
    ASSERT_TRUE(PutUTCSeconds(s, got)) << s;
    ASSERT_EQ(std::string_view(got, sizeof got), std::string_view(want)) << s;
  }
}

// Years outside 0-9999 have no fixed-width text: nothing is written and the
// general form takes them.
TEST(Calendar, PutUTCSecondsOnlyForFourDigitYears) {
  struct Case {
    int64_t s;
    bool fixed;
    const char* text;
  };
  const Case cases[] = {
      {-62167219200, true, "0000-01-01T00:00:00Z"},
      {-62167219201, false, "-001-12-31T23:59:59Z"},
      {253402300799, true, "9999-12-31T23:59:59Z"},
      {253402300800, false, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    char out[kUTCSecondsWidth + 1];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(PutUTCSeconds(c.s, out), c.fixed) << c.s;
    if (c.fixed) {
      EXPECT_EQ(std::string_view(out, kUTCSecondsWidth), c.text);
    } else {
      EXPECT_EQ(std::string_view(out, sizeof out), std::string(sizeof out, '#'));
    }
    EXPECT_EQ(FormatUTCSeconds(c.s), c.text) << c.s;
    EXPECT_EQ(out[kUTCSecondsWidth], '#');
  }
}

TEST(Calendar, ExtremesStayDefined) {
  const CivilTime lo = CivilFromUnix(std::numeric_limits<int64_t>::min());
  const CivilTime hi = CivilFromUnix(std::numeric_limits<int64_t>::max());
  EXPECT_LT(lo.Year, 0);
  EXPECT_GT(hi.Year, 0);
  // The exact dates are not pinned down; the fields only have to stay in range, which a negative
  // remainder of the day would break.
  for (const CivilTime& c : {lo, hi}) {
    EXPECT_GE(c.Month, 1);
    EXPECT_LE(c.Month, 12);
    EXPECT_GE(c.Day, 1);
    EXPECT_LE(c.Day, 31);
    EXPECT_LT(c.Hour, 24);
    EXPECT_LT(c.Second, 60);
  }
}

// The same instant on clocks east and west of UTC, and on UTC itself.
TEST(CalendarTest, RFC3339WithTheZoneOffset) {
  struct Case {
    int64_t s, offset;
    const char* text;
  };
  // The offset shifts the clock and is also printed: 20700 seconds are 345 minutes, written
  // +05:45. The -09:30 row crosses midnight into the day before.
  const Case cases[] = {
      {1000000000, 0, "2001-09-09T01:46:40Z"},
      {1000000000, 7200, "2001-09-09T03:46:40+02:00"},
      {1000000000, -(9 * 3600 + 30 * 60), "2001-09-08T16:16:40-09:30"},
      {1000000000, 20700, "2001-09-09T07:31:40+05:45"},
      {0, -3600, "1969-12-31T23:00:00-01:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Seconds(c.s, c.offset), c.text) << c.offset;
}

}  // namespace
}  // namespace quillmora::kit
