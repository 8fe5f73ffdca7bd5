// "carve" through the real server over a document made at test time from
// files written by Debian tools (ImageMagick, gzip, bzip2, xz, zip, qpdf,
// sox, and an ELF program of this machine), laid end to end with random
// filler that holds no magic bytes.
#include <cstdint>
#include <map>
#include <random>
#include <sstream>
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

struct Planted {
  std::string name;
  std::string kind;  // "" for a format no row carves (xz)
  int sig = -1;
  std::string confidence;
  std::string bytes;
  int64_t length = 0;  // the length the carver must find
  int64_t offset = 0;
};

// A field of `readelf -h` as a number ("Start of section headers: 1234 (bytes ...").
int64_t ReadelfField(const std::string& out, const std::string& label) {
  const size_t at = out.find(label);
  if (at == std::string::npos) return -1;
  return std::stoll(out.substr(out.find(':', at) + 1));
}

class CarveToolE2E : public testing::ServerTest {
 protected:
  CarveToolE2E() : ServerTest("quillmora-carve-e2e") {}

  std::string Make(const std::string& name, const std::string& cmd) {
    const std::string path = tmp_.Path(name);
    testkit::Shell("cd " + dir_ + " && " + cmd + " 2>/dev/null");
    return testkit::ReadFile(path);
  }
};

TEST_F(CarveToolE2E, FindsEachFileOfAMixedDocument) {
  for (const char* tool : {"convert", "gzip", "bzip2", "xz", "zip", "qpdf", "sox", "readelf"}) {
    if (!testkit::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + " of the carve text\n";
  tmp_.Write("text.txt", text);

  std::vector<Planted> files;
  auto add = [&](std::string name, std::string kind, int sig, std::string conf, std::string bytes) {
    ASSERT_FALSE(bytes.empty()) << name;
    const int64_t n = static_cast<int64_t>(bytes.size());
    files.push_back({std::move(name), std::move(kind), sig, std::move(conf), std::move(bytes), n, 0});
  };
  ASSERT_NO_FATAL_FAILURE(add("png", "png", 0, "0.95", Make("a.png", "convert -size 64x48 gradient:red-blue a.png")));
  ASSERT_NO_FATAL_FAILURE(
      add("jpeg", "jpeg", 1, "0.95", Make("a.jpg", "convert -size 64x48 plasma:fractal -quality 85 a.jpg")));
  ASSERT_NO_FATAL_FAILURE(add("gzip", "gzip", 8, "0.9", Make("t.gz", "gzip -9 -n -c text.txt > t.gz")));
  ASSERT_NO_FATAL_FAILURE(add("bzip2", "bzip2", 9, "0.85", Make("t.bz2", "bzip2 -c text.txt > t.bz2")));
  ASSERT_NO_FATAL_FAILURE(add("xz", "", -1, "", Make("t.xz", "xz -c text.txt > t.xz")));
  ASSERT_NO_FATAL_FAILURE(add("zip", "zip", 4, "0.9", Make("t.zip", "zip -q -X t.zip text.txt")));
  ASSERT_NO_FATAL_FAILURE(add("pdf", "pdf", 5, "0.85", Make("e.pdf", "qpdf --empty e.pdf")));
  ASSERT_NO_FATAL_FAILURE(add("wav", "wav", 13, "0.9", Make("a.wav", "sox -n -r 8000 -c 1 -b 16 -t wavpcm a.wav synth 0.3 sine 440")));
  ASSERT_NO_FATAL_FAILURE(add("elf", "elf", 6, "0.9", testkit::ReadFile("/usr/bin/ls")));

  // Lengths the formats themselves state: the last %%EOF of the PDF, the
  // section-header table's end of the ELF as readelf reports it.
  for (Planted& f : files) {
    if (f.kind == "pdf") f.length = static_cast<int64_t>(f.bytes.rfind("%%EOF")) + 5;
    if (f.kind == "elf") {
      const std::string h = testkit::RunOk("LC_ALL=C readelf -h /usr/bin/ls");
      f.length = ReadelfField(h, "Start of section headers") +
                 ReadelfField(h, "Size of section headers") * ReadelfField(h, "Number of section headers");
    }
    if (f.kind == "jpeg") {
      ASSERT_EQ(f.bytes.substr(f.bytes.size() - 2), "\xff\xd9");
    }
  }

  // Filler bytes 0xA0 to 0xBF begin no magic and end none.
  std::mt19937 rng(1234);
  auto filler = [&] {
    std::string s(100 + rng() % 3000, '\0');
    for (char& c : s) c = static_cast<char>(0xA0 + rng() % 32);
    return s;
  };
  std::string doc = filler();
  for (Planted& f : files) {
    f.offset = static_cast<int64_t>(doc.size());
    doc += f.bytes + filler();
  }
  const std::string path = tmp_.Write("mixed.bin", doc);
  ASSERT_NE(srv_.LoadFile(path).kind(), json::Value::Kind::Null);

  const json::Value r = srv_.Tool("carve", R"({"max":100000})");
  const json::Array& items = List(Get(r, "items"));
  ASSERT_FALSE(items.empty());
  std::map<std::pair<int64_t, std::string>, const json::Value*> by_place;
  for (const json::Value& it : items) by_place[{Int(Get(it, "offset")), Text(Get(it, "kind"))}] = &it;

  for (const Planted& f : files) {
    SCOPED_TRACE(f.name);
    if (f.kind.empty()) {
      for (const json::Value& it : items) EXPECT_NE(Int(Get(it, "offset")), f.offset);
      continue;
    }
    auto found = by_place.find({f.offset, f.kind});
    ASSERT_NE(found, by_place.end());
    const json::Value& it = *found->second;
    EXPECT_EQ(Text(Get(it, "status")), "valid");
    EXPECT_EQ(Int(Get(it, "length")), f.length);
    EXPECT_EQ(Int(Get(it, "sigIndex")), f.sig);
    EXPECT_EQ(Get(it, "confidence").as_number_text(), f.confidence);
  }
  // Every other item lies inside one of the files, none in the filler.
  for (const json::Value& it : items) {
    const int64_t off = Int(Get(it, "offset"));
    bool inside = false;
    for (const Planted& f : files) inside |= off >= f.offset && off < f.offset + static_cast<int64_t>(f.bytes.size());
    EXPECT_TRUE(inside) << Enc(it);
  }
  // Items by row, then by offset.
  for (size_t i = 1; i < items.size(); ++i) {
    const int64_t a = Int(Get(items[i - 1], "sigIndex")), b = Int(Get(items[i], "sigIndex"));
    EXPECT_TRUE(a < b || (a == b && Int(Get(items[i - 1], "offset")) < Int(Get(items[i], "offset"))));
  }

  // The item's members in key order, the range parameters, the errors.
  const json::Value png_only = srv_.Tool("carve", R"({"start":)" + std::to_string(files[0].offset) +
                                                     R"(,"length":)" + std::to_string(files[0].bytes.size()) + "}");
  ASSERT_EQ(List(Get(png_only, "items")).size(), 1u);
  EXPECT_EQ(Enc(List(Get(png_only, "items"))[0]),
            R"({"confidence":0.95,"extension":"png","kind":"png","length":)" + std::to_string(files[0].length) +
                R"(,"offset":)" + std::to_string(files[0].offset) + R"(,"sigIndex":0,"status":"valid"})");
  EXPECT_EQ(srv_.ToolError("carve", R"({"start":-1})"), "range start out of bounds");
  EXPECT_TRUE(List(Get(srv_.Tool("carve", R"({"start":)" + std::to_string(doc.size()) + "}"), "items")).empty());
}

// Without "max" at most 256 items are carved; the engine's own default of
// 10000 is what 0 gives. 300 small gzip members, each followed by filler.
TEST_F(CarveToolE2E, ItemCapDefaults) {
  if (!testkit::HaveTool("gzip")) GTEST_SKIP() << "gzip is not installed";
  const std::string member = Make("m.gz", "printf 'carve me' | gzip -9 -n > m.gz");
  ASSERT_FALSE(member.empty());
  const auto stride = static_cast<int64_t>(member.size()) + 12;
  std::string doc;
  for (int i = 0; i < 300; ++i) doc += member + std::string(12, '\xAA');
  ASSERT_NE(srv_.LoadFile(tmp_.Write("members.bin", doc)).kind(), json::Value::Kind::Null);
  const struct {
    const char* params;
    size_t items;
  } cases[] = {{"{}", 256}, {R"({"max":300})", 300}, {R"({"max":0})", 300}, {R"({"max":10})", 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    const json::Value reply = srv_.Tool("carve", c.params);
    const json::Array& items = List(Get(reply, "items"));
    ASSERT_EQ(items.size(), c.items);
    EXPECT_EQ(Text(Get(items.back(), "status")), "valid");
    EXPECT_EQ(Int(Get(items.back(), "length")), static_cast<int64_t>(member.size()));
    EXPECT_EQ(Int(Get(items.back(), "offset")), static_cast<int64_t>(c.items - 1) * stride);
  }
}

}  // namespace
}  // namespace quillmora::api
