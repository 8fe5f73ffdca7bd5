// The ZIP writer checked by unzip and by Python's zipfile: entries in order,
// Deflate, no modification time, with and without ZIP64 records.
#include "api/zip_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

struct Piece {
  std::string name;
  std::string data;
  int64_t hint;  // the size announced to Begin
};

// The archive of the pieces, each entry's data written in slices of 7000.
std::string Archive(const std::vector<Piece>& pieces) {
  std::string out;
  ZipWriter z([&](kit::ByteView b) -> kit::Status {
    out.append(kit::AsText(b));
    return kit::Ok();
  });
  for (const Piece& p : pieces) {
    EXPECT_TRUE(z.Begin(p.name, p.hint));
    for (size_t at = 0; at < p.data.size(); at += 7000) {
      EXPECT_TRUE(z.Write(kit::AsBytes(std::string_view(p.data).substr(at, 7000))));
    }
  }
  EXPECT_TRUE(z.Finish());
  EXPECT_EQ(z.written(), out.size());
  return out;
}

// Name, compression type, size, date_time and content of each entry, by
// Python's zipfile, after testzip() found nothing wrong.
constexpr const char* kPythonCheck = R"(python3 -c '
import sys, zipfile, hashlib
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    print(i.filename, i.compress_type, i.file_size, i.date_time[3:], hashlib.sha256(z.read(i)).hexdigest()[:16])
' )";

// Bytes that Deflate cannot shrink.
std::string Noise(size_t n) {
  std::string s;
  uint32_t x = 1;
  while (s.size() < n) s.push_back(static_cast<char>((x = x * 1103515245 + 12345) >> 24));
  return s;
}

std::string Sha16(const std::string& path) {
  return testkit::RunOk("sha256sum " + path + " | cut -c1-16");
}

TEST(ZipWriterTest, EntriesReadBackByUnzipAndPython) {
  if (!testkit::HaveTool("unzip")) GTEST_SKIP() << "unzip is not installed";
  testkit::TempDir dir("quillmora-zip");
  const std::string noise = Noise(300000);
  const std::vector<Piece> pieces = {
      {"manifest.json", "{\n  \"name\": \"a\"\n}", 18},
      {"working.bin", noise, static_cast<int64_t>(noise.size())},
      {"empty.json", "", 0},
      {"big.txt", std::string(200000, 'z'), -1},  // unknown size: ZIP64 sizes
  };
  for (bool zip64_all : {false, true}) {
    std::vector<Piece> ps = pieces;
    if (zip64_all) {
      for (Piece& p : ps) p.hint = -1;
    }
    const std::string zip = dir.Write(zip64_all ? "all64.zip" : "c.zip", Archive(ps));
    const std::string t = testkit::RunOk("unzip -t " + zip);
    EXPECT_NE(t.find("No errors detected"), std::string::npos) << t;
    std::string want;
    for (const Piece& p : ps) {
      const std::string f = dir.Write("want.bin", p.data);
      want += p.name + " 8 " + std::to_string(p.data.size()) + " (0, 0, 0) " + Sha16(f);
    }
    EXPECT_EQ(testkit::RunOk(std::string(kPythonCheck) + zip), want);
    EXPECT_EQ(testkit::RunOk("unzip -p " + zip + " working.bin | sha256sum | cut -c1-16"),
              Sha16(dir.Write("noise.bin", noise)));
  }
}

TEST(ZipWriterTest, OutputFailureStopsTheWriter) {
  int calls = 0;
  ZipWriter z([&](kit::ByteView) -> kit::Status {
    ++calls;
    return kit::Fail("write out.zip: no space left on device");
  });
  ASSERT_TRUE(z.Begin("a", 10));  // still buffered
  const std::string big = Noise(300000);
  auto w = z.Write(kit::AsBytes(big));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "write out.zip: no space left on device");
  EXPECT_FALSE(z.Begin("b", 1));
  EXPECT_FALSE(z.Finish());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quillmora::api
