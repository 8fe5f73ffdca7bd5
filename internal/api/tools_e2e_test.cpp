// The tool runner through the real server: "hex", "patch-plan",
// "patch-apply" and multi-step "transform" pipelines, their results compared
// with what xxd, base64 and gzip make of the same bytes.
#include <cstdlib>
#include <filesystem>
#include <sstream>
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
using testing::Server;

using testkit::Get;
using testkit::Int;
using testkit::Q;
using testkit::Text;

// Standard output of a shell command that must succeed.
std::string Sh(const std::string& cmd) { return testkit::RunOk(cmd); }

struct Row {
  int64_t offset;
  std::string hex, ascii;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << r.offset << " [" << r.hex << "] [" << r.ascii << "]";
}

// `xxd -g1 -c<width>` lines as rows.
std::vector<Row> XxdRows(const std::string& path, int64_t start, int64_t len, int width) {
  std::vector<Row> rows;
  std::istringstream in(Sh("xxd -g1 -c" + std::to_string(width) + " -s " + std::to_string(start) + " -l " +
                           std::to_string(len) + " " + path));
  const size_t hexAt = 10, hexLen = static_cast<size_t>(width) * 3 - 1;
  for (std::string line; std::getline(in, line);) {
    Row r;
    r.offset = std::stoll(line.substr(0, 8), nullptr, 16);
    r.hex = std::string(kit::TrimSpace(line.substr(hexAt, hexLen)));
    r.ascii = line.substr(hexAt + hexLen + 2);
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<Row> ToolRows(const json::Value& rows) {
  std::vector<Row> out;
  for (const auto& r : rows.as_array()) {
    Row row{Int(Get(r, "offset")), Text(Get(r, "hex")), Text(Get(r, "ascii"))};
    // The cells are the same bytes as the spaced text.
    std::string joined;
    for (const auto& c : Get(r, "bytes").as_array()) joined += (joined.empty() ? "" : " ") + Text(c);
    EXPECT_EQ(joined, row.hex);
    out.push_back(std::move(row));
  }
  return out;
}

class ToolsE2E : public testing::ServerTest {
 protected:
  ToolsE2E() : ServerTest("quillmora-tools-e2e") {}
  std::string Write(const std::string& name, const std::string& data) { return tmp_.Write(name, data); }
  json::Value Load(const std::string& path) { return srv_.LoadFile(path); }
  json::Value Tool(const std::string& tool, const std::string& params) { return srv_.Tool(tool, params); }
  std::string ToolError(const std::string& tool, const std::string& params) { return srv_.ToolError(tool, params); }
};

// Bytes of every value, printable runs and text.
std::string Sample(size_t n) {
  std::string s;
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s.push_back(i % 64 < 40 ? static_cast<char>('a' + x % 26) : static_cast<char>(x & 0xff));
  }
  return s;
}

TEST_F(ToolsE2E, BeforeAnyFileAndUnknownNames) {
  EXPECT_EQ(ToolError("hex", "{}"), "open a file first");
  EXPECT_EQ(ToolError("nope", "null"), "open a file first");
  Load(Write("a.bin", "abc"));
  EXPECT_EQ(ToolError("Hex", "{}"), "unknown tool: Hex");
  EXPECT_EQ(ToolError(" hex", "null"), "unknown tool:  hex");
}

TEST_F(ToolsE2E, HexMatchesXxd) {
  const std::string path = Write("sample.bin", Sample(5000));
  Load(path);
  // The defaults: 1024 bytes from 0, 16 a row.
  EXPECT_EQ(ToolRows(Get(Tool("hex", "{}"), "rows")), XxdRows(path, 0, 1024, 16));
  struct Case {
    int64_t start, bytes;
    int width;
  } cases[] = {{100, 333, 16}, {7, 64, 8}, {4990, 1024, 16}, {4096, 100, 32}, {0, 24, 12}};
  for (const auto& c : cases) {
    const std::string params = R"({"start":)" + std::to_string(c.start) + R"(,"bytes":)" + std::to_string(c.bytes) +
                               R"(,"width":)" + std::to_string(c.width) + "}";
    // Rows are whole rows, cut only at the end of the document.
    const int64_t whole = (c.bytes + c.width - 1) / c.width * c.width;
    EXPECT_EQ(ToolRows(Get(Tool("hex", params), "rows")), XxdRows(path, c.start, whole, c.width)) << params;
  }
  // Parameters sent as texts with base prefixes.
  EXPECT_EQ(ToolRows(Get(Tool("hex", R"({"start":"0x40","bytes":"0b100000","width":"010"})"), "rows")),
            XxdRows(path, 64, 32, 8));
}

TEST_F(ToolsE2E, PatchPlanApplyUndo) {
  const std::string original = Sample(256);
  const std::string path = Write("patch.bin", original);
  Load(path);
  const std::string script = "# header\nSET 0x10 de ad be ef\nfill 32 8 0x41\nxor 0 4 hex:ff\ncopy 16 4 200";
  const std::string params = R"({"source":)" + Q(script) + "}";

  auto plan = Tool("patch-plan", params);
  ASSERT_EQ(Get(plan, "plan").as_array().size(), 4u);
  EXPECT_EQ(*json::Encode(Get(plan, "plan")),
            R"([{"length":4,"line":2,"offset":16,"op":"set"},{"byte":65,"length":8,"line":3,"offset":32,"op":"fill"},)"
            R"({"keyLen":1,"length":4,"line":4,"offset":0,"op":"xor"},{"dst":200,"length":4,"line":5,"op":"copy","src":16}])");
  // Planning changed nothing.
  EXPECT_EQ(Int(Get(srv_.Result("QuillmoraState"), "undoLen")), 0);
  EXPECT_EQ(ToolError("patch-plan", R"({"source":"set 0 zz"})"), "line 1: encoding/hex: invalid byte: U+007A 'z'");

  auto applied = Tool("patch-apply", params);
  const json::Value& st = Get(applied, "state");
  EXPECT_EQ(Get(st, "dirty").kind(), json::Value::Kind::Bool);
  EXPECT_TRUE(Get(st, "dirty").as_bool());
  EXPECT_EQ(Int(Get(st, "undoLen")), 4 + 8 + 4 + 4);
  EXPECT_EQ(Int(Get(st, "redoLen")), 0);

  // The same edits made by hand on a copy, then compared through xxd.
  std::string patched = original;
  patched.replace(16, 4, "\xde\xad\xbe\xef");
  patched.replace(32, 8, std::string(8, 'A'));
  for (int i = 0; i < 4; ++i) patched[static_cast<size_t>(i)] = static_cast<char>(patched[static_cast<size_t>(i)] ^ 0xff);
  patched.replace(200, 4, patched.substr(16, 4));
  const std::string want = Write("want.bin", patched);
  EXPECT_EQ(ToolRows(Get(st, "previewHex")), XxdRows(want, 0, 512, 8));
  EXPECT_EQ(ToolRows(Get(Tool("hex", R"({"bytes":256})"), "rows")), XxdRows(want, 0, 256, 16));
  EXPECT_EQ(ToolRows(Get(srv_.Result("QuillmoraState"), "previewHex")), XxdRows(want, 0, 512, 8));

  // A failing script leaves everything as it was.
  EXPECT_EQ(ToolError("patch-apply", R"({"source":"fill 0 4 0\nfill 250 7 0"})"), "line 2: out of range");
  EXPECT_EQ(Int(Get(srv_.Result("QuillmoraState"), "undoLen")), 20);

  // One undo per byte written brings the file's bytes back.
  for (int i = 0; i < 20; ++i) srv_.Result("QuillmoraUndo");
  auto back = srv_.Result("QuillmoraState");
  EXPECT_FALSE(Get(back, "dirty").as_bool());
  EXPECT_EQ(Int(Get(back, "redoLen")), 20);
  EXPECT_EQ(ToolRows(Get(back, "previewHex")), XxdRows(path, 0, 512, 8));
  EXPECT_EQ(ToolRows(Get(Tool("hex", R"({"bytes":256})"), "rows")), XxdRows(path, 0, 256, 16));
}

TEST_F(ToolsE2E, TransformPipelinesAgreeWithBase64GzipAndXxd) {
  const std::string text = Sample(6000);
  const std::string plain = Write("plain.bin", text);
  Sh("gzip -c -9 " + plain + " > " + dir_ + "/plain.gz");
  Sh("base64 " + dir_ + "/plain.gz > " + dir_ + "/plain.gz.b64");  // wrapped at 76
  const std::string gz = Sh("cat " + dir_ + "/plain.gz");
  const std::string b64 = Sh("cat " + dir_ + "/plain.gz.b64");

  // The document is Base64 of gzip: decode, inflate, then hex.
  Load(dir_ + "/plain.gz.b64");
  auto r = Tool("transform", R"({"pipeline":"unb64 | inflate gzip | hex"})");
  EXPECT_EQ(*json::Encode(Get(r, "steps")),
            R"([{"Op":"base64.decode","Arg":""},{"Op":"inflate","Arg":"gzip"},{"Op":"hex.encode","Arg":""}])");
  const auto& res = Get(r, "results").as_array();
  ASSERT_EQ(res.size(), 4u);
  EXPECT_EQ(Int(Get(res[0], "length")), static_cast<int64_t>(b64.size()));
  EXPECT_EQ(Text(Get(res[0], "preview")), b64.substr(0, 2048));
  EXPECT_EQ(Int(Get(res[1], "length")), static_cast<int64_t>(gz.size()));
  EXPECT_EQ(Int(Get(res[2], "length")), static_cast<int64_t>(text.size()));
  const std::string viaTools = Sh("base64 -d " + dir_ + "/plain.gz.b64 | gzip -dc | xxd -p | tr -d '\\n'");
  EXPECT_EQ(Int(Get(res[3], "length")), static_cast<int64_t>(viaTools.size()));
  EXPECT_EQ(Text(Get(res[3], "preview")), viaTools.substr(0, 2048));
  // The gzip bytes are mostly not text: previewed as spaced hex.
  std::string gzHex = Sh("head -c 2048 " + dir_ + "/plain.gz | xxd -p | tr -d '\\n'");
  std::string spaced;
  for (size_t i = 0; i < gzHex.size(); i += 2) spaced += (i ? " " : "") + gzHex.substr(i, 2);
  EXPECT_EQ(Text(Get(res[1], "preview")), spaced);

  // Two gzip members read as one stream, as gzip -d does.
  Sh("cat " + dir_ + "/plain.gz " + dir_ + "/plain.gz > " + dir_ + "/two.gz");
  Load(dir_ + "/two.gz");
  auto two = Tool("transform", R"({"pipeline":"inflate | b64"})");
  const auto& tr = Get(two, "results").as_array();
  ASSERT_EQ(tr.size(), 3u);
  EXPECT_EQ(Int(Get(tr[1], "length")), static_cast<int64_t>(2 * text.size()));
  const std::string b64Two = Sh("gzip -dc " + dir_ + "/two.gz | base64 -w0");
  EXPECT_EQ(Int(Get(tr[2], "length")), static_cast<int64_t>(b64Two.size()));
  EXPECT_EQ(Text(Get(tr[2], "preview")), b64Two.substr(0, 2048));

  // A range of the plain file through base64, compared with base64 -w0 of
  // the same bytes.
  Load(plain);
  auto part = Tool("transform", R"({"start":1000,"length":999,"pipeline":"b64|unb64|b64"})");
  const std::string partB64 = Sh("tail -c +1001 " + plain + " | head -c 999 | base64 -w0");
  const auto& pr = Get(part, "results").as_array();
  ASSERT_EQ(pr.size(), 4u);
  EXPECT_EQ(Text(Get(pr[1], "preview")), partB64.substr(0, 2048));
  EXPECT_EQ(Int(Get(pr[2], "length")), 999);
  EXPECT_EQ(Text(Get(pr[3], "preview")), Text(Get(pr[1], "preview")));

  // A failing step answers only its error.
  EXPECT_EQ(ToolError("transform", R"({"pipeline":"hex | inflate zlib"})").substr(0, 6), "zlib: ");
  EXPECT_EQ(ToolError("transform", R"({"pipeline":"rot13 | Rot13"})"), "unknown op: Rot13");
}

}  // namespace
}  // namespace quillmora::api
