// "rodizova" through the real server: archives written by Debian tools in a
// small document, and sparse documents that take more than one window.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/server_harness.h"
#include "api/tools.h"
#include "quillmora/kit/json.h"
#include "quillmora/rodizova/scanner.h"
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

// Typed as 64-bit so that products such as 40 * kMiB are computed in 64 bits, the type the engine
// uses for offsets and sizes.
constexpr int64_t kMiB = 1 << 20;

// Each test writes a document into the harness's temporary directory, loads it through the server,
// and only then calls "rodizova", which works on the loaded document. Expected offsets and sizes
// are derived from the lengths of the pieces put into the document, so they hold whatever length
// the installed tools produce.
class RodizovaToolE2E : public testing::ServerTest {
 protected:
  RodizovaToolE2E() : ServerTest("quillmora-rodizova-e2e") {}

  // A sparse file of `size` bytes with `pieces` written at their offsets.
  std::string Sparse(const std::string& name, int64_t size,
                     const std::vector<std::pair<int64_t, std::string>>& pieces) {
    const std::string path = tmp_.Path(name);
    // Creates the file empty first: the in-and-out open below needs an existing file, and opening
    // for output alone would truncate it to nothing.
    std::ofstream(path, std::ios::binary).close();
    // The size is set before the pieces are written, so the gaps read as zeros without being
    // stored. A piece that ended past `size` would lengthen the file and upset the sizes the tests
    // expect.
    testkit::Shell("truncate -s " + std::to_string(size) + " " + path);
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    for (const auto& [off, bytes] : pieces) {
      f.seekp(off);
      f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    // The stream is flushed and closed as it goes out of scope here, so the caller gets the path
    // of a complete file.
    return path;
  }
  std::string Gzipped(const std::string& text) {
    tmp_.Write("g.txt", text);
    // With -n the header carries neither file name nor timestamp, so the bytes depend on the text
    // and not on when the test runs. Every call overwrites g.txt and g.gz, hence the contents are
    // returned and not the path.
    testkit::Shell("cd " + dir_ + " && gzip -n -c g.txt > g.gz");
    return testkit::ReadFile(tmp_.Path("g.gz"));
  }
};

TEST_F(RodizovaToolE2E, ReportsArchivesOfASmallDocument) {
  for (const char* t : {"gzip", "zip"}) {
    if (!testkit::HaveTool(t)) GTEST_SKIP() << t << " is not installed";
  }
  const std::string gz = Gzipped(std::string(3000, 'g'));
  tmp_.Write("z.txt", std::string(2000, 'z'));
  testkit::Shell("cd " + dir_ + " && zip -q -X a.zip z.txt");
  const std::string zip = testkit::ReadFile(tmp_.Path("a.zip"));
  // The same 777 bytes stand before, between and after the archives: gzip begins at 777 and zip at
  // 1554 plus the gzip length.
  const std::string filler(777, '\xA7');
  const std::string doc = filler + gz + filler + zip + filler;
  // A failed load stops the test, since the tool calls after it would not be about this document.
  ASSERT_NE(srv_.LoadFile(tmp_.Write("mixed.bin", doc)).kind(), json::Value::Kind::Null);

  const json::Value r = srv_.Tool("rodizova", "{}");
  const json::Value& rep = Get(r, "results");
  EXPECT_EQ(Text(Get(rep, "file_path")), "mixed.bin");
  EXPECT_EQ(Int(Get(rep, "scanned_bytes")), static_cast<int64_t>(doc.size()));
  EXPECT_EQ(Int(Get(rep, "document_bytes")), static_cast<int64_t>(doc.size()));
  // The reported window is the step between window starts, 32 MiB. The engine reads up to 33 MiB
  // at a time, and the difference is the 1 MiB reported as overlap.
  EXPECT_EQ(Int(Get(rep, "window_bytes")), 33554432);
  EXPECT_EQ(Int(Get(rep, "overlap_bytes")), 1048576);
  EXPECT_EQ(Int(Get(rep, "max_results")), 10000);
  EXPECT_TRUE(Get(rep, "whole_file").as_bool());
  EXPECT_TRUE(Get(rep, "windowed").as_bool());
  EXPECT_FALSE(Get(rep, "truncated").as_bool());
  EXPECT_EQ(Enc(Get(rep, "extractions")), "{}");
  const json::Array& hits = List(Get(rep, "file_map"));
  ASSERT_EQ(hits.size(), 2u) << Enc(rep);
  EXPECT_EQ(Int(Get(rep, "result_count")), 2);
  EXPECT_EQ(Text(Get(hits[0], "name")), "gzip");
  EXPECT_EQ(Int(Get(hits[0], "offset")), 777);
  // gzip measures nothing: its size runs to the next strong result.
  EXPECT_EQ(Int(Get(hits[0], "size")), static_cast<int64_t>(gz.size() + filler.size()));
  EXPECT_EQ(Int(Get(hits[0], "confidence")), 128);
  EXPECT_EQ(Text(Get(hits[1], "name")), "zip");
  EXPECT_EQ(Int(Get(hits[1], "offset")), static_cast<int64_t>(2 * filler.size() + gz.size()));
  // Unlike gzip, the zip hit ends where its archive does, so the 777 bytes after it are not
  // counted.
  EXPECT_EQ(Int(Get(hits[1], "size")), static_cast<int64_t>(zip.size()));
  EXPECT_EQ(Text(Get(hits[1], "description")),
            "ZIP archive, version: 2.0, file count: 1, total size: " + std::to_string(zip.size()) + " bytes");
  EXPECT_EQ(Text(Get(hits[1], "id")).size(), 36u);
  // A hit's members in field order.
  EXPECT_EQ(Enc(hits[1]).substr(0, 10), "{\"offset\":");
  // The catalogue's names sit beside "results" in the reply, not inside it; the comparison covers
  // their order too.
  std::vector<std::string> names;
  for (const json::Value& n : List(Get(r, "signatures"))) names.push_back(Text(n));
  EXPECT_EQ(names, rodizova::ListSignatures());

  // With max 1 the first hit alone, and the cap reported.
  const json::Value one = Get(srv_.Tool("rodizova", R"({"max":1})"), "results");
  EXPECT_EQ(List(Get(one, "file_map")).size(), 1u);
  EXPECT_TRUE(Get(one, "truncated").as_bool());
  EXPECT_EQ(Int(Get(one, "max_results")), 1);
  // Zero and negative limits both select the default. Taken literally, either would stop the scan
  // at the first hit.
  for (const char* m : {"0", "-5"}) {
    EXPECT_EQ(Int(Get(Get(srv_.Tool("rodizova", std::string(R"({"max":)") + m + "}"), "results"), "max_results")),
              10000);
  }
}

TEST_F(RodizovaToolE2E, ReportsFirmwareImagesOfASmallDocument) {
  for (const char* t : {"mkimage", "dtc"}) {
    if (!testkit::HaveTool(t)) GTEST_SKIP() << t << " is not installed";
  }
  tmp_.Write("payload", std::string(4000, 'p'));
  // The fixed epoch and time zone make the creation time in the description predictable. The -C
  // gzip option only labels the image: the payload stays 4,000 plain 'p' bytes, so no gzip hit is
  // expected inside it.
  testkit::Shell("cd " + dir_ + " && TZ=UTC SOURCE_DATE_EPOCH=0 mkimage -A arm -O linux -T kernel -C gzip -a 0x8000 "
                 "-e 0x8000 -n e2e -d payload u.img >/dev/null");
  tmp_.Write("t.dts", "/dts-v1/;\n/ { model = \"e2e\"; };\n");
  // The -b 2 option sets the boot CPU, which the description below reports as CPU ID 2.
  testkit::Shell("cd " + dir_ + " && dtc -q -I dts -O dtb -b 2 -o t.dtb t.dts");
  const std::string uimage = testkit::ReadFile(tmp_.Path("u.img"));
  const std::string dtb = testkit::ReadFile(tmp_.Path("t.dtb"));
  const std::string filler(500, '\xA7');
  const std::string doc = uimage + filler + dtb + filler;
  ASSERT_NE(srv_.LoadFile(tmp_.Write("fw.bin", doc)).kind(), json::Value::Kind::Null);

  const json::Value r = srv_.Tool("rodizova", "{}");
  const json::Value& rep = Get(r, "results");
  const json::Array& hits = List(Get(rep, "file_map"));
  ASSERT_EQ(hits.size(), 2u) << Enc(rep);
  EXPECT_EQ(Text(Get(hits[0], "name")), "uimage");
  EXPECT_EQ(Int(Get(hits[0], "offset")), 0);
  // The 64-byte header plus 4,000 bytes of data; the filler that follows is left out.
  EXPECT_EQ(Int(Get(hits[0], "size")), 4064);
  EXPECT_EQ(Int(Get(hits[0], "confidence")), 250);
  EXPECT_EQ(Text(Get(hits[0], "description")),
            "uImage firmware image, header size: 64 bytes, data size: 4000 bytes, compression: gzip, CPU: ARM, OS: "
            "Linux, image type: Kernel, load address: 0x8000, entry point: 0x8000, creation time: 1970-01-01 "
            "00:00:00, image name: \"e2e\"");
  EXPECT_EQ(Text(Get(hits[1], "name")), "dtb");
  EXPECT_EQ(Int(Get(hits[1], "offset")), static_cast<int64_t>(uimage.size() + filler.size()));
  EXPECT_EQ(Int(Get(hits[1], "size")), static_cast<int64_t>(dtb.size()));
  EXPECT_EQ(Text(Get(hits[1], "description")),
            "Device tree blob (DTB), version: 17, CPU ID: 2, total size: " + std::to_string(dtb.size()) + " bytes");
}

TEST_F(RodizovaToolE2E, WindowsOfASparseDocument) {
  if (!testkit::HaveTool("gzip")) GTEST_SKIP() << "gzip is not installed";
  const std::string gz = Gzipped("window");
  // The second window starts at 32 MiB, just past the ten-byte gzip header, so it holds no start
  // of this stream.
  const int64_t before = 32 * kMiB - 10;  // only the first window sees it
  const int64_t inside = 32 * kMiB + 1000;  // in the overlap: both windows
  const int64_t late = 36 * kMiB;  // the second window alone
  // Two windows: the first covers 0 to 33 MiB, the second 32 to 40 MiB.
  const int64_t size = 40 * kMiB;
  ASSERT_NE(srv_.LoadFile(Sparse("sparse.bin", size, {{before, gz}, {inside, gz}, {late, gz}})).kind(),
            json::Value::Kind::Null);
  const json::Value rep = Get(srv_.Tool("rodizova", "{}"), "results");
  const json::Array& hits = List(Get(rep, "file_map"));
  // The stream in the overlap is found twice but counted once, because the engine keys hits by
  // offset and name.
  ASSERT_EQ(hits.size(), 3u) << Enc(rep);
  EXPECT_EQ(Int(Get(hits[0], "offset")), before);
  EXPECT_EQ(Int(Get(hits[1], "offset")), inside);
  EXPECT_EQ(Int(Get(hits[2], "offset")), late);
  // Sizes as their windows gave them: the duplicate from the second window
  // is dropped, so the overlap hit keeps the first window's size (to that
  // window's end), and the last one runs to the document's end.
  EXPECT_EQ(Int(Get(hits[0], "size")), inside - before);
  // From 32 MiB + 1,000 to 33 MiB is 1,047,576 bytes. The second window would have run it on to
  // the hit at 36 MiB.
  EXPECT_EQ(Int(Get(hits[1], "size")), 33 * kMiB - inside);
  EXPECT_EQ(Int(Get(hits[2], "size")), size - late);
  // This is the document's size, not the 41 MiB the two windows add up to.
  EXPECT_EQ(Int(Get(rep, "scanned_bytes")), size);
}

TEST_F(RodizovaToolE2E, WindowEdgesAndAnEmptyDocument) {
  if (!testkit::HaveTool("gzip")) GTEST_SKIP() << "gzip is not installed";
  const std::string gz = Gzipped("edge");
  // 32 MiB exactly is one window; one byte more adds a window of that byte,
  // and the first window then holds a hit at its last byte but one.
  for (const int64_t size : {32 * kMiB, 32 * kMiB + 1}) {
    SCOPED_TRACE(size);
    // The stream ends exactly at the document's end, so a size that runs to the end equals the
    // stream's own length.
    const int64_t at = size - static_cast<int64_t>(gz.size());
    ASSERT_NE(srv_.LoadFile(Sparse("edge" + std::to_string(size), size, {{at, gz}})).kind(), json::Value::Kind::Null);
    const json::Value rep = Get(srv_.Tool("rodizova", "{}"), "results");
    const json::Array& hits = List(Get(rep, "file_map"));
    // In the longer document the one-byte second window holds just the stream's last byte, which
    // adds no hit.
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(Int(Get(hits[0], "offset")), at);
    EXPECT_EQ(Int(Get(hits[0], "size")), static_cast<int64_t>(gz.size()));
  }
  // With size 0 the window loop is never entered, yet the reply still carries its full set of
  // members, with an empty list and zero counts.
  ASSERT_NE(srv_.LoadFile(tmp_.Write("empty.bin", std::string())).kind(), json::Value::Kind::Null);
  const json::Value rep = Get(srv_.Tool("rodizova", "{}"), "results");
  EXPECT_TRUE(List(Get(rep, "file_map")).empty());
  EXPECT_EQ(Int(Get(rep, "result_count")), 0);
  EXPECT_EQ(Int(Get(rep, "scanned_bytes")), 0);
  EXPECT_EQ(Int(Get(rep, "document_bytes")), 0);
  EXPECT_FALSE(Get(rep, "truncated").as_bool());
}

}  // namespace
}  // namespace quillmora::api
