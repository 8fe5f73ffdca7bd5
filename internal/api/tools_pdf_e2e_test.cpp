// "pdf" through the real server: a hand-made file rewritten by qpdf with
// object and cross-reference streams, and a file that is not a PDF.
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

// Checks the "pdf" report on two kinds of input. The first test writes kSource, lets qpdf repack
// it, loads the result and compares the report's parts with each other and with the file on disk.
// The second needs no outside tool and loads tiny files that sit on either side of the header
// check.
class PDFToolE2E : public testing::ServerTest {
 protected:
  PDFToolE2E() : ServerTest("quillmora-pdf-e2e") {}
};

// There is no xref section or startxref, just a trailer whose /Size 5 counts object 0 and objects
// 1 to 4. The catalog's /OpenAction points at the JavaScript action in object 4, which gives the
// two findings expected below.
constexpr const char kSource[] =
    "%PDF-1.4\n"
    "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /OpenAction 4 0 R >>\nendobj\n"
    "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
    "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>\nendobj\n"
    "4 0 obj\n<< /S /JavaScript /JS (app.alert\\(1\\)) >>\nendobj\n"
    "trailer\n<< /Size 5 /Root 1 0 R >>\n%%EOF\n";

TEST_F(PDFToolE2E, ObjectStreamsCrossReferenceStreamAndRiskyFeatures) {
  if (!testkit::HaveTool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
  const std::string src = tmp_.Write("src.pdf", kSource);
  const std::string out = tmp_.Path("out.pdf");
  // qpdf rebuilds the missing cross-reference table while it rewrites.
  testkit::Run("qpdf --object-streams=generate " + src + " " + out + " 2>&1");
  ASSERT_NE(srv_.LoadFile(out).kind(), json::Value::Kind::Null);
  const json::Value r = srv_.Tool("pdf", "{}");
  const std::string enc = Enc(r);
  // Ten keys in ascending order.
  std::vector<std::string> keys;
  for (const char* k : {"\"encrypted\":", "\"linearised\":", "\"objects\":", "\"size\":", "\"suspicious\":",
                        "\"trailer\":", "\"version\":", "\"xref\":", "\"xrefMode\":", "\"xrefNote\":"}) {
    keys.push_back(k);
  }
  // Each search starts at the previous hit, so a key that occurs only earlier in the text is not
  // found and the order is checked along with presence.
  size_t at = 0;
  for (const auto& k : keys) {
    const size_t p = enc.find(k, at);
    ASSERT_NE(p, std::string::npos) << k << " in " << enc;
    at = p;
  }
  EXPECT_EQ(Text(Get(r, "version")), "1.5");  // qpdf raises it for object streams
  EXPECT_EQ(Int(Get(r, "size")), static_cast<int64_t>(testkit::ReadFile(out).size()));
  EXPECT_EQ(Text(Get(r, "xrefMode")), "stream");
  EXPECT_EQ(Text(Get(r, "xrefNote")), "");
  int compressed = 0;
  // Type 2 marks an object kept inside an object stream; the comparison adds 1 for each such
  // entry.
  for (const auto& e : List(Get(r, "xref"))) compressed += Int(Get(e, "type")) == 2;
  int fromStreams = 0;
  for (const auto& o : List(Get(r, "objects"))) {
    if (Text(Get(o, "source")) != "objstm") continue;
    ++fromStreams;
    // The PDF format gives objects in object streams generation 0 and lets none of them be a
    // stream, so they have no filters.
    EXPECT_EQ(Int(Get(o, "gen")), 0);
    EXPECT_TRUE(List(Get(o, "filters")).empty());
  }
  EXPECT_EQ(fromStreams, compressed);
  // Keeps the equality above from passing with zero on both sides.
  EXPECT_GE(fromStreams, 3);
  std::vector<std::string> kinds;
  for (const auto& h : List(Get(r, "suspicious"))) kinds.push_back(Text(Get(h, "kind")));
  EXPECT_EQ(kinds, (std::vector<std::string>{"open-action", "javascript"}));
}

TEST_F(PDFToolE2E, NotAPDF) {
  // One blank before the signature is enough for the parser to refuse the file.
  ASSERT_NE(srv_.LoadFile(tmp_.Write("x.txt", " %PDF-1.4\n")).kind(), json::Value::Kind::Null);
  EXPECT_EQ(srv_.ToolError("pdf", "{}"), "not a PDF header");
  // A bare, cut-off header still yields a report: the version is what follows the dash, and the
  // missing cross-reference is told in xrefNote, not as an error.
  ASSERT_NE(srv_.LoadFile(tmp_.Write("short.pdf", "%PDF-1")).kind(), json::Value::Kind::Null);
  const json::Value r = srv_.Tool("pdf", "{}");
  EXPECT_EQ(Text(Get(r, "version")), "1");
  EXPECT_TRUE(List(Get(r, "objects")).empty());
  EXPECT_EQ(Text(Get(r, "xrefNote")), "no startxref");
}

}  // namespace
}  // namespace quillmora::api
