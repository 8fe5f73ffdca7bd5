// The digest tools through the real server: "hashes" against coreutils,
// "entropy" on a made file, "keys" on a binary with key material appended,
// checked down to the reply's bytes.
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/server_harness.h"
#include "quillmora/kit/json.h"
#include "quillmora/kit/text.h"
#include "quillmora/testkit/json.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

namespace fs = std::filesystem;
namespace json = kit::json;

using testkit::Get;
using testkit::Int;
using testkit::List;
using testkit::Text;

double Real(const json::Value& v) {
  if (v.kind() == json::Value::Kind::Number) return std::stod(v.as_number_text());
  ADD_FAILURE() << "not a number";
  return NAN;
}

std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> out;
  if (v.kind() != json::Value::Kind::Record) return out;
  for (const auto& [k, _] : v.as_record().members()) out.push_back(k);
  return out;
}

class DigestToolsE2E : public testing::ServerTest {
 protected:
  DigestToolsE2E() : ServerTest("quillmora-digests-e2e") {}
  void Load(const std::string& path) { ASSERT_NE(srv_.LoadFile(path).kind(), json::Value::Kind::Null); }
  std::string First(const std::string& cmd) {
    const std::string out = testkit::RunOk(cmd);
    return out.substr(0, out.find(' '));
  }
  // The raw reply body of a tool run.
  std::string Raw(const std::string& tool, const std::string& params) {
    const std::string body = R"({"method":"QuillmoraRunTool","args":[")" + tool + R"(",)" + params + "]}";
    return srv_.Request("POST", "/rpc", body, {{"Content-Type", "application/json"}}).body;
  }
};

TEST_F(DigestToolsE2E, HashesMatchCoreutils) {
  const std::string path = tmp_.Path("ls");
  fs::copy_file("/usr/bin/ls", path);
  Load(path);
  json::Value r = srv_.Tool("hashes", "{}");
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"crc32", "length", "md5", "sha1", "sha256", "sha512"}));
  EXPECT_EQ(Int(Get(r, "length")), static_cast<int64_t>(fs::file_size(path)));
  EXPECT_EQ(Text(Get(r, "md5")), First("md5sum " + path));
  EXPECT_EQ(Text(Get(r, "sha1")), First("sha1sum " + path));
  EXPECT_EQ(Text(Get(r, "sha256")), First("sha256sum " + path));
  EXPECT_EQ(Text(Get(r, "sha512")), First("sha512sum " + path));

  // A range given as text with a base prefix and as a real.
  const std::string part = tmp_.Path("part");
  testkit::RunOk("tail -c +17 " + path + " | head -c 1000 > " + part);
  r = srv_.Tool("hashes", R"({"start":"0x10","length":1000.9})");
  EXPECT_EQ(Int(Get(r, "length")), 1000);
  EXPECT_EQ(Text(Get(r, "sha256")), First("sha256sum " + part));
  EXPECT_EQ(Text(Get(r, "crc32")).size(), 8u);

  // An empty range: the digests of nothing.
  r = srv_.Tool("hashes", R"({"start":1e12})");
  EXPECT_EQ(Int(Get(r, "length")), 0);
  EXPECT_EQ(Text(Get(r, "crc32")), "00000000");
  EXPECT_EQ(Text(Get(r, "md5")), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(DigestToolsE2E, EntropyProfile) {
  // 4096 bytes holding every value 16 times, then 4096 of one value.
  std::string bytes;
  for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>(i & 0xFF));
  bytes += std::string(4096, 'z');
  Load(tmp_.Write("mixed", bytes));
  json::Value r = srv_.Tool("entropy", "{}");
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"highCount", "max", "mean", "min", "offsets", "samples", "step",
                                               "windowSize"}));
  EXPECT_EQ(Int(Get(r, "windowSize")), 4096);
  EXPECT_EQ(Int(Get(r, "step")), 4096);
  ASSERT_EQ(List(Get(r, "samples")).size(), 2u);
  EXPECT_EQ(Real(List(Get(r, "samples"))[0]), 8.0);
  EXPECT_EQ(Real(List(Get(r, "samples"))[1]), 0.0);
  EXPECT_EQ(Int(List(Get(r, "offsets"))[1]), 4096);
  EXPECT_EQ(Int(Get(r, "highCount")), 1);
  EXPECT_EQ(Real(Get(r, "mean")), 4.0);

  // Window and step as texts; length 10, window 4, step 3.
  r = srv_.Tool("entropy", R"({"start":100,"length":10,"window":"4","step":"3"})");
  EXPECT_EQ(Int(Get(r, "windowSize")), 4);
  std::vector<int64_t> offsets;
  for (const auto& o : List(Get(r, "offsets"))) offsets.push_back(Int(o));
  EXPECT_EQ(offsets, (std::vector<int64_t>{100, 103, 106, 109}));

  // An empty range still sends both lists, empty.
  const std::string raw = Raw("entropy", R"({"start":8192})");
  EXPECT_EQ(raw, R"({"result":{"highCount":0,"max":0,"mean":0,"min":0,"offsets":[],"samples":[],"step":4096,"windowSize":4096}})"
                 "\n");
  // A window past the end of an explicitly long range fails; a huge length
  // saturates into the same error instead of a mean that is not a number.
  EXPECT_EQ(srv_.ToolError("entropy", R"({"length":13000})"), "range start out of bounds");
  EXPECT_EQ(srv_.ToolError("entropy", R"({"start":1,"length":"9223372036854775807"})"), "range start out of bounds");
}

TEST_F(DigestToolsE2E, KeysFoundInABinary) {
  if (!testkit::HaveTool("openssl")) GTEST_SKIP() << "openssl missing";
  const std::string key = tmp_.Path("ec.pem");
  testkit::RunOk("openssl ecparam -name prime256v1 -genkey -noout -out " + key + " 2>/dev/null");
  const std::string pem = testkit::ReadFile(key);
  const std::string ls = testkit::ReadFile("/usr/bin/ls");
  const std::string ssh = "\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl me@host\n";
  const std::string bytes = ls + "\n" + pem + ssh;
  Load(tmp_.Write("bin", bytes));

  json::Value r = srv_.Tool("keys", "{}");
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"items"}));
  const json::Array& items = List(Get(r, "items"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(Keys(items[0]), (std::vector<std::string>{"kind", "format", "offset", "length", "summary"}));
  EXPECT_EQ(Text(Get(items[0], "kind")), "ec-private");
  EXPECT_EQ(Int(Get(items[0], "offset")), static_cast<int64_t>(ls.size() + 1));
  EXPECT_EQ(Int(Get(items[0], "length")), static_cast<int64_t>(pem.size()));
  EXPECT_EQ(Text(Get(items[0], "summary")), "EC PRIVATE KEY \xE2\x80\x94 curve P-256");
  EXPECT_EQ(Keys(items[1]), (std::vector<std::string>{"kind", "format", "offset", "length", "summary", "note"}));
  EXPECT_EQ(Text(Get(items[1], "summary")), "ssh-ed25519 (68-byte payload b64)");
  EXPECT_EQ(Text(Get(items[1], "note")), "comment: me@host");

  // The fields in their declared order, the dash as its UTF-8 bytes.
  const std::string raw = Raw("keys", "null");
  EXPECT_NE(raw.find(R"({"kind":"ec-private","format":"pem","offset":)" + std::to_string(ls.size() + 1) +
                     R"(,"length":)" + std::to_string(pem.size()) +
                     ",\"summary\":\"EC PRIVATE KEY \xE2\x80\x94 curve P-256\"}"),
            std::string::npos)
      << raw;
}

TEST_F(DigestToolsE2E, KeysOnEmptyAndOversizedDocuments) {
  Load(tmp_.Write("empty", ""));
  EXPECT_EQ(Raw("keys", "{}"), "{\"result\":{\"items\":[]}}\n");
  Load(tmp_.WriteZeros("big", (uintmax_t{64} << 20) + 1));
  EXPECT_EQ(srv_.ToolError("keys", "{}"), "keys.scan: file > 64 MiB; use selection");
}

}  // namespace
}  // namespace quillmora::api
