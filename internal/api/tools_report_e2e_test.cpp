// The report family through the real server: "iocs".
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/server_harness.h"
#include "quillmora/kit/json.h"
#include "quillmora/testkit/json.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

namespace json = kit::json;
using testkit::Enc;
using testkit::Get;
using testkit::Int;
using testkit::List;
using testkit::Text;

// Checks the report family by exact JSON where the input is small and by comparison with other
// tools where it is large. Indicator hits are grouped by category, and this table gives the
// category order in which "all" joins the groups, while the JSON maps list the same names
// alphabetically. The overview is tested at both ends: an empty document against a full literal
// reply, and a large mixed one against the answers of the separate analysis tools. Each test loads
// its own document before it calls a tool, except where the missing document is the point.
constexpr const char* kTableOrder[] = {"url",     "domain", "email",    "ipv4",   "ipv6",
                                       "guid",    "md5",    "sha1",     "sha256", "winpath",
                                       "unc",     "unixpath", "regkey", "onion",  "btc"};

class ReportToolE2E : public testing::ServerTest {
 protected:
  ReportToolE2E() : ServerTest("quillmora-report-e2e") {}
};

TEST_F(ReportToolE2E, IocsOfAnEmptyRangeListEveryCategory) {
  ASSERT_NE(srv_.LoadFile(tmp_.Write("t.txt", "visit http://a.example.com now\n")).kind(),
            json::Value::Kind::Null);
  // Every category is present even with no hits, so a reader of the reply can index any of them
  // without testing for the key.
  const std::string empty_lists =
      R"({"btc":[],"domain":[],"email":[],"guid":[],"ipv4":[],"ipv6":[],"md5":[],"onion":[],)"
      R"("regkey":[],"sha1":[],"sha256":[],"unc":[],"unixpath":[],"url":[],"winpath":[]})";
  const std::string zeros =
      R"({"btc":0,"domain":0,"email":0,"guid":0,"ipv4":0,"ipv6":0,"md5":0,"onion":0,)"
      R"("regkey":0,"sha1":0,"sha256":0,"unc":0,"unixpath":0,"url":0,"winpath":0})";
  const std::string want =
      R"({"all":[],"byCategory":)" + empty_lists + R"(,"totalStrings":0,"totals":)" + zeros + "}";
  // A length of 0 means an empty range, not "up to the end". The second call reaches the same
  // reply another way: the only string has 30 characters, below the minimum of 100.
  EXPECT_EQ(Enc(srv_.Tool("iocs", R"({"start":3,"length":0})")), want);
  // Strings shorter than "min" are not extracted.
  EXPECT_EQ(Enc(srv_.Tool("iocs", R"({"min":100})")), want);
}

TEST_F(ReportToolE2E, IocsHitsComeByCategoryAndAllJoinsThem) {
  // The two control bytes put "GET" at offset 2 and the URL at 6. The newline at 77 splits the
  // text into two strings, so the registry key starts at 82.
  const std::string text =
      "\x01\x02GET http://update.example.com/a.bin from 10.0.0.254 or mail ops@example.org\n"
      "key HKCU\\Software\\Run and /tmp/x/y\n";
  ASSERT_NE(srv_.LoadFile(tmp_.Write("t.bin", text)).kind(), json::Value::Kind::Null);
  const json::Value r = srv_.Tool("iocs", "{}");
  EXPECT_EQ(Int(Get(r, "totalStrings")), 2);
  std::vector<std::string> joined;
  // Walking the table rebuilds the expected "all" from the groups, and checks each total against
  // the length of its list.
  for (const char* cat : kTableOrder) {
    const json::Array& list = List(Get(Get(r, "byCategory"), cat));
    EXPECT_EQ(Int(Get(Get(r, "totals"), cat)), static_cast<int64_t>(list.size())) << cat;
    for (const json::Value& h : list) {
      EXPECT_EQ(Text(Get(h, "category")), cat);
      joined.push_back(Enc(h));
    }
  }
  std::vector<std::string> all;
  for (const json::Value& h : List(Get(r, "all"))) all.push_back(Enc(h));
  EXPECT_EQ(all, joined);
  // The second domain is the host part of the mail address.
  ASSERT_EQ(all.size(), 7u);  // url, 2 domains, email, ipv4, unixpath, regkey
  EXPECT_EQ(all[0], R"({"category":"url","length":31,"offset":6,"value":"http://update.example.com/a.bin"})");
  // The registry key comes last although it stands before /tmp/x/y in the text: category order
  // wins over offset order.
  EXPECT_EQ(all[6], R"({"category":"regkey","length":17,"offset":82,"value":"HKCU\\Software\\Run"})");
  // A range inside the text: offsets stay document offsets.
  const json::Value part = srv_.Tool("iocs", R"({"start":40,"length":30})");
  // Bytes 40 to 69 hold the whole address at 43 to 52 but cut the mail address after "ops@exam",
  // so one hit is left. Its offset is 43, not 3 as counted from the range start.
  ASSERT_EQ(List(Get(part, "all")).size(), 1u);
  EXPECT_EQ(Enc(List(Get(part, "all"))[0]), R"({"category":"ipv4","length":10,"offset":43,"value":"10.0.0.254"})");
}

// This server has no desktop shell to ask for the archive's path.
TEST_F(ReportToolE2E, CaseNeedsTheDesktopShell) {
  // The check for an open document comes before the export itself. The second message differs from
  // the one caseThroughRunner returns, which shows that the call went to the row's runner.
  EXPECT_EQ(srv_.ToolError("case", "{}"), "open a file first");
  ASSERT_NE(srv_.LoadFile(tmp_.Write("t.txt", "abc")).kind(), json::Value::Kind::Null);
  EXPECT_EQ(srv_.ToolError("case", "{}"), "application context not set");
}

TEST_F(ReportToolE2E, OverviewOfAnEmptyDocument) {
  ASSERT_NE(srv_.LoadFile(tmp_.Write("empty.bin", "")).kind(), json::Value::Kind::Null);
  const std::string zeros =
      R"({"btc":0,"domain":0,"email":0,"guid":0,"ipv4":0,"ipv6":0,"md5":0,"onion":0,)"
      R"("regkey":0,"sha1":0,"sha256":0,"unc":0,"unixpath":0,"url":0,"winpath":0})";
  // Here byKind and byEncoding are empty maps, since they list just what was found, while the
  // indicator totals keep a zero for each category. The entropy step and window size are reported
  // even with no window to measure.
  const std::string want =
      R"({"carve":{"byKind":{},"total":0,"valid":0},)"
      R"("entropy":{"highCount":0,"max":0,"mean":0,"min":0,"step":4096,"windowSize":4096},)"
      R"("hashes":{"crc32":"00000000","length":0,"md5":"d41d8cd98f00b204e9800998ecf8427e",)"
      R"("sha1":"da39a3ee5e6b4b0d3255bfef95601890afd80709",)"
      R"("sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
      R"("sha512":"cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},)"
      R"("iocs":)" + zeros + R"(,)"
      R"("limits":{"carveBytes":0,"entropyBytes":0,"iocBytes":0,"stringsBytes":0},)"
      R"("name":"empty.bin","size":0,"strings":{"byEncoding":{},"total":0}})";
  EXPECT_EQ(Enc(srv_.Tool("overview", "{}")), want);
}

// Text in three encodings, a gzip member, a zip archive and high-bit noise
// (no strings in it): every
// count of the overview is what the tool of its analysis answers for the
// same slice.
TEST_F(ReportToolE2E, OverviewCountsMatchTheTools) {
  for (const char* tool : {"gzip", "zip", "iconv"}) {
    if (!testkit::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  std::string text;
  for (int i = 0; i < 400; ++i) {
    text += "host" + std::to_string(i) + ".example.com 10.0." + std::to_string(i % 250) +
            ".1 mail u" + std::to_string(i) + "@corp.example.org C:\\Temp\\f" + std::to_string(i) + "\n";
  }
  tmp_.Write("t.txt", text);
  // The -k option keeps t.txt, which the zip and iconv steps still have to read.
  testkit::Shell("cd " + dir_ + " && gzip -kn t.txt && zip -q t.zip t.txt && "
                 "iconv -f ASCII -t UTF-16LE t.txt > t.le && iconv -f ASCII -t UTF-16BE t.txt > t.be");
  // Stops here if the shell step recorded a fatal failure, before its output files are read.
  ASSERT_FALSE(HasFatalFailure());
  std::string noise;
  // A fixed seed makes the noise the same on every run. The unsigned product wraps at 32 bits, the
  // shift keeps the top byte and 0x80 sets the high bit: the first value is 3429651764, whose top
  // byte is 0xcc.
  uint32_t x = 7;
  while (noise.size() < 300000) noise.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24 | 0x80));
  std::string doc = text + noise;
  // Noise after each part keeps it apart from the next, so strings and archives do not run into
  // one another.
  for (const char* f : {"t.txt.gz", "t.zip", "t.le", "t.be"}) doc += testkit::ReadFile(tmp_.Path(f)) + noise;
  ASSERT_NE(srv_.LoadFile(tmp_.Write("mixed.bin", doc)).kind(), json::Value::Kind::Null);

  const json::Value o = srv_.Tool("overview", "{}");
  const int64_t size = static_cast<int64_t>(doc.size());
  EXPECT_EQ(Int(Get(o, "size")), size);
  EXPECT_EQ(Text(Get(o, "name")), "mixed.bin");
  // Each limit equals the document size, so no analysis was cut short and its counts can be
  // compared with a tool run over everything.
  EXPECT_EQ(Enc(Get(o, "limits")), R"({"carveBytes":)" + std::to_string(size) + R"(,"entropyBytes":)" +
                                        std::to_string(size) + R"(,"iocBytes":)" + std::to_string(size) +
                                        R"(,"stringsBytes":)" + std::to_string(size) + "}");
  EXPECT_EQ(Enc(Get(o, "hashes")), Enc(srv_.Tool("hashes", "{}")));
  // The length is passed so that the tool measures the whole document, as the overview did.
  const json::Value e = srv_.Tool("entropy", R"({"length":)" + std::to_string(size) + "}");
  for (const char* k : {"highCount", "max", "mean", "min", "step", "windowSize"}) {
    EXPECT_EQ(Enc(Get(Get(o, "entropy"), k)), Enc(Get(e, k))) << k;
  }
  EXPECT_EQ(Enc(Get(o, "iocs")), Enc(Get(srv_.Tool("iocs", "{}"), "totals")));
  // Guards against a match in which both sides found nothing.
  EXPECT_GT(Int(Get(Get(o, "iocs"), "email")), 0);

  std::map<std::string, int64_t> by_encoding;
  const json::Value strings_reply = srv_.Tool("strings", "{}");
  const json::Array& strings = List(Get(strings_reply, "items"));
  for (const json::Value& s : strings) ++by_encoding[Text(Get(s, "encoding"))];
  EXPECT_EQ(Int(Get(Get(o, "strings"), "total")), static_cast<int64_t>(strings.size()));
  for (const auto& [enc, n] : by_encoding) EXPECT_EQ(Int(Get(Get(Get(o, "strings"), "byEncoding"), enc)), n) << enc;
  // The loop above proves that each encoding the tool found has the same count in the overview;
  // equal sizes then rule out additional encodings there.
  EXPECT_EQ(Get(Get(o, "strings"), "byEncoding").as_record().size(), by_encoding.size());
  // Plain text, UTF-16LE and UTF-16BE.
  EXPECT_EQ(by_encoding.size(), 3u);

  std::map<std::string, int64_t> by_kind;
  int64_t valid = 0;
  const json::Value carve_reply = srv_.Tool("carve", R"({"max":128})");
  const json::Array& carved = List(Get(carve_reply, "items"));
  for (const json::Value& c : carved) {
    ++by_kind[Text(Get(c, "kind"))];
    // Adds 1 for each item whose status is "valid".
    valid += Text(Get(c, "status")) == "valid";
  }
  EXPECT_EQ(Int(Get(Get(o, "carve"), "total")), static_cast<int64_t>(carved.size()));
  EXPECT_EQ(Int(Get(Get(o, "carve"), "valid")), valid);
  EXPECT_GE(valid, 2);  // the gzip member and the zip archive
  for (const auto& [kind, n] : by_kind) EXPECT_EQ(Int(Get(Get(Get(o, "carve"), "byKind"), kind)), n) << kind;
  EXPECT_EQ(Get(Get(o, "carve"), "byKind").as_record().size(), by_kind.size());
}

}  // namespace
}  // namespace quillmora::api
