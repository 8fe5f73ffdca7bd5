// Indicator extraction over one realistic text blob holding every category,
// as ASCII and as its UTF-16LE copy made by iconv, plus the rules on
// ranges, the minimum length, cancellation and the batched matcher.
#include "quillmora/analysis/ioc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmora/analysis/test_support.h"
#include "quillmora/kit/limits.h"

namespace quillmora::analysis {
namespace {

using testing::TempFiles;

// One line a string. Line 3 holds dotted quads with a part above 255, line 4
// an IPv6 address written with "::", line 10 a Windows path ending in a blank;
// the last line is too short to be extracted.
constexpr std::string_view kBlob =
    "GET http://update.example.com/files/payload.bin from 10.0.0.254 ok\n"
    "contact: admin.ops@corp-mail.example.org for access\n"
    "bad ip 999.1.2.3 and 256.1.1.1 skip\n"
    "v6 2001:0db8:85a3:0000:0000:8a2e:0370:7334 full; short fe80::1 not\n"
    "clsid {6B29FC40-CA47-1067-B31D-00DD010662DA}\n"
    "md5 d41d8cd98f00b204e9800998ecf8427e\n"
    "sha1 da39a3ee5e6b4b0d3255bfef95601890afd80709\n"
    "sha256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\n"
    "dropped C:\\Users\\Public\\evil.exe\n"
    "installdir D:\\Program Files\\App \n"
    "share \\\\fileserver01\\admin$\\tools\\run.bat\n"
    "cron /etc/cron.d/backdoor and /usr/local/bin/miner\n"
    "persist HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Updater\n"
    "tor expyuzz4wqqyqhjn.onion pay 1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2 or "
    "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq\n"
    "abc\n";

struct Want {
  std::string_view category;
  int64_t offset;  // in kBlob
  std::string_view value;
};

// Every hit of kBlob, by category in table order, then by offset.
const std::vector<Want> kWant = {
    {"url", 4, "http://update.example.com/files/payload.bin"},
    {"domain", 11, "update.example.com"},
    {"domain", 86, "corp-mail.example.org"},
    {"email", 76, "admin.ops@corp-mail.example.org"},
    {"ipv4", 53, "10.0.0.254"},
    {"ipv6", 158, "2001:0db8:85a3:0000:0000:8a2e:0370:7334"},
    {"guid", 229, "6B29FC40-CA47-1067-B31D-00DD010662DA"},
    {"md5", 271, "d41d8cd98f00b204e9800998ecf8427e"},
    {"sha1", 309, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"sha256", 357, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"winpath", 430, "C:\\Users\\Public\\evil.exe"},
    {"winpath", 466, "D:\\Program Files\\App "},
    {"unc", 494, "\\\\fileserver01\\admin$\\tools\\run.bat"},
    {"unixpath", 535, "/etc/cron.d/backdoor"},
    {"unixpath", 560, "/usr/local/bin/miner"},
    {"regkey", 589, "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Updater"},
    {"onion", 652, "expyuzz4wqqyqhjn.onion"},
    {"btc", 679, "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2"},
    {"btc", 717, "bc1qar0srrr7xfkvy5l643lydnw9re59gtzzwf5mdq"},
};

// The hits of a report in "all" order.
std::vector<IndicatorHit> All(const IndicatorReport& r) {
  std::vector<IndicatorHit> all;
  for (const auto& list : r.ByCategory) all.insert(all.end(), list.begin(), list.end());
  return all;
}

// kWant placed at base, each character width bytes wide.
std::vector<IndicatorHit> Expected(int64_t base, int64_t width) {
  std::vector<IndicatorHit> out;
  for (const Want& w : kWant) {
    out.push_back({w.category, base + width * w.offset, width * static_cast<int64_t>(w.value.size()),
                   std::string(w.value)});
  }
  return out;
}

class IndicatorTest : public ::testing::Test {
 protected:
  TempFiles files_;
};

TEST_F(IndicatorTest, FindsEveryCategoryInAsciiText) {
  auto doc = files_.Doc(kBlob);
  ASSERT_TRUE(doc);
  auto r = ExtractIOCs(*doc, 0, -1, 5);
  ASSERT_TRUE(r) << r.error().message();
  // Each kWant offset points at its value in the blob.
  for (const Want& w : kWant) EXPECT_EQ(kBlob.substr(static_cast<size_t>(w.offset), w.value.size()), w.value);
  EXPECT_EQ(All(*r), Expected(0, 1));
  EXPECT_EQ(r->TotalStrings, 14);  // every line but the last
  for (size_t c = 0; c < kIndicatorCategories; ++c) {
    EXPECT_FALSE(r->ByCategory[c].empty()) << IndicatorCategoryNames()[c];
  }
}

// The copy 100 bytes into the document: the URL, the fifth character of its
// string, is found at 100 + 2 * 4 = 108, twice as long as it has characters.
TEST_F(IndicatorTest, Utf16CopyFromIconvGivesDoubledOffsetsAndLengths) {
  const std::string ascii = files_.Write("blob.txt", kBlob);
  const std::string wide = files_.dir() + "/blob.utf16le";
  testkit::Shell("iconv -f ASCII -t UTF-16LE " + ascii + " > " + wide);
  ASSERT_FALSE(HasFatalFailure());
  const std::string text = std::string(100, '\0') + testkit::ReadFile(wide);
  ASSERT_EQ(text.size(), 100 + 2 * kBlob.size());
  auto doc = files_.Doc(text);
  ASSERT_TRUE(doc);
  auto r = ExtractIOCs(*doc, 0, -1, 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(All(*r), Expected(100, 2));
  EXPECT_EQ(r->ByCategory[0].at(0).Offset, 108);
  EXPECT_EQ(r->TotalStrings, 14);
}

// A range of the blob, and the document walked with its strings split by a
// start inside them.
TEST_F(IndicatorTest, RangesLimitTheStrings) {
  auto doc = files_.Doc(kBlob);
  ASSERT_TRUE(doc);
  struct Case {
    int64_t start, length;
    size_t hits;
  };
  const Case cases[] = {
      {0, 0, 0},      // empty range
      {0, 67, 3},     // the first line: its url, domain and ipv4
      {11, 18, 1},    // the host name alone
      {12, 30, 1},    // a cut host: "pdate.example.com" is still a domain
      {757, -1, 0},   // past the last string: only "abc"
  };
  for (const Case& c : cases) {
    auto r = ExtractIOCs(*doc, c.start, c.length, 5);
    ASSERT_TRUE(r) << c.start;
    EXPECT_EQ(All(*r).size(), c.hits) << c.start << "+" << c.length;
  }
  auto empty = ExtractIOCs(*doc, 0, 0, 5);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->TotalStrings, 0);
}

// min 0 or less is 5: a four-character domain is found only once min is 4.
TEST_F(IndicatorTest, MinimumLengthDefaultsToFive) {
  auto doc = files_.Doc(std::string_view("\x01x.io\x01", 6));
  ASSERT_TRUE(doc);
  for (int64_t min : {-3, 0, 5}) {
    auto r = ExtractIOCs(*doc, 0, -1, min);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->TotalStrings, 0) << min;
    EXPECT_TRUE(All(*r).empty()) << min;
  }
  auto four = ExtractIOCs(*doc, 0, -1, 4);
  ASSERT_TRUE(four);
  ASSERT_EQ(All(*four).size(), 1u);
  EXPECT_EQ(All(*four)[0], (IndicatorHit{"domain", 1, 4, "x.io"}));
}

TEST_F(IndicatorTest, ErrorsOfTheExtractionAndCancellation) {
  auto doc = files_.Doc(kBlob);
  ASSERT_TRUE(doc);
  Context ctx;
  ctx.Cancel();
  auto cancelled = ExtractIOCsContext(ctx, *doc, 0, -1, 5);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  auto before = ExtractIOCs(*doc, -1, -1, 5);
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "range start out of bounds");
  // "all" is one list: the ceiling counts the hits of every category.
  kit::SetMaxListItemsForTest(kWant.size());
  auto fits = ExtractIOCs(*doc, 0, -1, 5);
  kit::SetMaxListItemsForTest(kWant.size() - 1);
  auto over = ExtractIOCs(*doc, 0, -1, 5);
  const std::string too_many = kit::TooManyItems().message();
  kit::SetMaxListItemsForTest(0);
  EXPECT_TRUE(fits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), too_many);
}

// Many strings, in batches that split the text, give the hits of the plain
// string-by-string loop; so does one string longer than a batch.
TEST_F(IndicatorTest, BatchedMatchingEqualsPerStringMatching) {
  std::vector<StringItem> strings;
  const std::string_view lines[] = {"see 10.0.0.1 x", "C:\\tmp\\a b ", "http://a.io/x y.com",
                                    "0123456789abcdef0123456789abcdef", "no hit here"};
  for (int i = 0; i < 120000; ++i) {
    const std::string_view l = lines[i % 5];
    strings.push_back({int64_t{i} * 40, static_cast<int64_t>(l.size()) * (i % 3 == 0 ? 2 : 1),
                       i % 3 == 0 ? "utf16le" : "ascii", std::string(l)});
  }
  std::string big;
  while (big.size() < (size_t{3} << 20)) big += "/etc/passwd 10.1.2.3 ";
  strings.push_back({int64_t{1} << 32, static_cast<int64_t>(big.size()), "ascii", big});
  auto batched = detail::MatchIndicators(Context::Background(), strings);
  ASSERT_TRUE(batched);
  const IndicatorReport plain = detail::MatchIndicatorsPerString(strings);
  EXPECT_EQ(batched->ByCategory, plain.ByCategory);
  EXPECT_EQ(batched->TotalStrings, 120001);
  EXPECT_GT(All(plain).size(), 120000u);
}

}  // namespace
}  // namespace quillmora::analysis
