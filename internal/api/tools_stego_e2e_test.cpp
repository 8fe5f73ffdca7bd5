// "stego" through the real server: a PNG made by ImageMagick with a ZIP
// archive appended, its declared end checked against pngcheck's chunk list.
#include <regex>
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

class StegoToolE2E : public testing::ServerTest {
 protected:
  StegoToolE2E() : ServerTest("quillmora-stego-e2e") {}
};

// The end of the IEND chunk as pngcheck lists it: it prints the offset of
// each chunk's type field, 4 bytes into the chunk, and the data length.
int64_t PngcheckIENDEnd(const std::string& path) {
  const std::string out = testkit::Run("pngcheck -v " + path + " 2>&1");
  const std::regex re("chunk IEND at offset 0x([0-9a-f]+), length ([0-9]+)");
  std::smatch m;
  if (!std::regex_search(out, m, re)) return -1;
  return std::stoll(m[1].str(), nullptr, 16) - 4 + 12 + std::stoll(m[2].str());
}

TEST_F(StegoToolE2E, PNGWithZipAppended) {
  if (!testkit::HaveTool("convert") || !testkit::HaveTool("pngcheck") || !testkit::HaveTool("zip")) {
    GTEST_SKIP() << "ImageMagick, pngcheck or zip is not installed";
  }
  const std::string png = tmp_.Path("a.png");
  testkit::Shell("convert -size 8x8 xc:red " + png);
  tmp_.Write("one.txt", "first member\n");
  tmp_.Write("two.txt", "second member\n");
  const std::string zip = tmp_.Path("a.zip");
  testkit::Shell("cd " + tmp_.dir() + " && zip -q -0 -X a.zip one.txt two.txt");
  const std::string png_bytes = testkit::ReadFile(png);
  const std::string zip_bytes = testkit::ReadFile(zip);
  const std::string both = tmp_.Write("both.png", png_bytes + zip_bytes);

  const int64_t end = PngcheckIENDEnd(png);
  ASSERT_EQ(end, static_cast<int64_t>(png_bytes.size()));

  ASSERT_NE(srv_.LoadFile(both).kind(), json::Value::Kind::Null);
  const json::Value r = srv_.Tool("stego", "{}");
  const std::string enc = Enc(r);
  // Members in ascending name order.
  size_t at = 0;
  for (const char* k : {"\"container\":", "\"declaredEnd\":", "\"embedded\":", "\"fileSize\":", "\"metadata\":",
                        "\"note\":", "\"trailerSize\":"}) {
    const size_t p = enc.find(k, at);
    ASSERT_NE(p, std::string::npos) << k << " in " << enc;
    at = p;
  }
  EXPECT_EQ(Text(Get(r, "container")), "png");
  EXPECT_EQ(Int(Get(r, "declaredEnd")), end);
  EXPECT_EQ(Int(Get(r, "fileSize")), static_cast<int64_t>(png_bytes.size() + zip_bytes.size()));
  EXPECT_EQ(Int(Get(r, "trailerSize")), static_cast<int64_t>(zip_bytes.size()));
  EXPECT_EQ(Text(Get(r, "note")), "bytes after png declared end");

  // The local headers and the end record where the archive puts them.
  std::vector<std::pair<int64_t, std::string>> want;
  for (size_t p = zip_bytes.find("PK\x03\x04"); p != std::string::npos; p = zip_bytes.find("PK\x03\x04", p + 4)) {
    want.emplace_back(end + static_cast<int64_t>(p), "zip");
  }
  ASSERT_EQ(want.size(), 2u);
  want.emplace_back(end + static_cast<int64_t>(zip_bytes.rfind("PK\x05\x06")), "zip-eocd");
  std::vector<std::pair<int64_t, std::string>> got;
  for (const json::Value& h : List(Get(r, "embedded"))) got.emplace_back(Int(Get(h, "offset")), Text(Get(h, "kind")));
  EXPECT_EQ(got, want) << enc;
}

TEST_F(StegoToolE2E, PlainPNGAndTextFile) {
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string("\0\0\0\0IEND", 8) + "CRC!";
  ASSERT_NE(srv_.LoadFile(tmp_.Write("p.png", png)).kind(), json::Value::Kind::Null);
  json::Value r = srv_.Tool("stego", "{}");
  EXPECT_EQ(Int(Get(r, "declaredEnd")), 20);
  EXPECT_EQ(Int(Get(r, "trailerSize")), 0);
  EXPECT_EQ(Text(Get(r, "note")), "no trailing bytes");
  EXPECT_EQ(Enc(Get(r, "embedded")), "[]");

  ASSERT_NE(srv_.LoadFile(tmp_.Write("t.txt", "just text\n")).kind(), json::Value::Kind::Null);
  r = srv_.Tool("stego", "{}");
  EXPECT_EQ(Enc(r), R"({"container":"","declaredEnd":-1,"embedded":[],"fileSize":10,"metadata":null,)"
                    R"("note":"no recognised container","trailerSize":0})");
}

}  // namespace
}  // namespace quillmora::api
