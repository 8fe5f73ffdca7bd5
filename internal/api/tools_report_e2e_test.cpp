// The report family through the real server: "iocs".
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
  const std::string empty_lists =
      R"({"btc":[],"domain":[],"email":[],"guid":[],"ipv4":[],"ipv6":[],"md5":[],"onion":[],)"
      R"("regkey":[],"sha1":[],"sha256":[],"unc":[],"unixpath":[],"url":[],"winpath":[]})";
  const std::string zeros =
      R"({"btc":0,"domain":0,"email":0,"guid":0,"ipv4":0,"ipv6":0,"md5":0,"onion":0,)"
      R"("regkey":0,"sha1":0,"sha256":0,"unc":0,"unixpath":0,"url":0,"winpath":0})";
  const std::string want =
      R"({"all":[],"byCategory":)" + empty_lists + R"(,"totalStrings":0,"totals":)" + zeros + "}";
  EXPECT_EQ(Enc(srv_.Tool("iocs", R"({"start":3,"length":0})")), want);
  // Strings shorter than "min" are not extracted.
  EXPECT_EQ(Enc(srv_.Tool("iocs", R"({"min":100})")), want);
}

TEST_F(ReportToolE2E, IocsHitsComeByCategoryAndAllJoinsThem) {
  const std::string text =
      "\x01\x02GET http://update.example.com/a.bin from 10.0.0.254 or mail ops@example.org\n"
      "key HKCU\\Software\\Run and /tmp/x/y\n";
  ASSERT_NE(srv_.LoadFile(tmp_.Write("t.bin", text)).kind(), json::Value::Kind::Null);
  const json::Value r = srv_.Tool("iocs", "{}");
  EXPECT_EQ(Int(Get(r, "totalStrings")), 2);
  std::vector<std::string> joined;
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
  ASSERT_EQ(all.size(), 7u);  // url, 2 domains, email, ipv4, unixpath, regkey
  EXPECT_EQ(all[0], R"({"category":"url","length":31,"offset":6,"value":"http://update.example.com/a.bin"})");
  EXPECT_EQ(all[6], R"({"category":"regkey","length":17,"offset":82,"value":"HKCU\\Software\\Run"})");
  // A range inside the text: offsets stay document offsets.
  const json::Value part = srv_.Tool("iocs", R"({"start":40,"length":30})");
  ASSERT_EQ(List(Get(part, "all")).size(), 1u);
  EXPECT_EQ(Enc(List(Get(part, "all"))[0]), R"({"category":"ipv4","length":10,"offset":43,"value":"10.0.0.254"})");
}

}  // namespace
}  // namespace quillmora::api
