// The memory of a parse of files whose streams decode to far more than they
// hold, counted in bytes live at once by replacing malloc (a program of its
// own, since the replacement holds for every test in it). A chain of
// filters holds no stage whole, an object stream whose header fails keeps
// nothing past it, and a cross-reference stream keeps only its entries.
#include <gtest/gtest.h>

#include <string>

#include "quillmora/document/document.h"
#include "quillmora/pdf/pdf.h"
#include "quillmora/pdf/xref.h"
#include "quillmora/testkit/deflate.h"
#include "quillmora/testkit/live_bytes.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::pdf {
namespace {

#ifndef QUILLMORA_SANITIZED
constexpr size_t kMiB = size_t{1} << 20;

std::string zlibOf(const std::string& data) {
  const kit::Bytes z = testkit::Deflate(kit::AsBytes(data), 15);
  return std::string(z.begin(), z.end());
}

std::string streamObject(int num, const std::string& dict, const std::string& data) {
  return std::to_string(num) + " 0 obj\n<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" +
         data + "\nendstream\nendobj\n";
}
#endif

// Each file decodes 64 MiB per stream; the bytes live at once during the
// parse stay within a few MiB besides the document, the objects found and
// the entries stored: object streams behind two FlateDecode filters whose
// header fails (64 MiB of zeros), one whose header names three objects
// before 48 MiB of zeros it does not point into, and a cross-reference
// stream of 16 M entries that store nothing.
TEST(PDFMemory, StreamsThatDecodeToMuchHoldLittle) {
#ifdef QUILLMORA_SANITIZED
  GTEST_SKIP() << "malloc belongs to the sanitizer";
#else
  testkit::TempDir tmp("quillmora-pdf-memory");
  const std::string zeros = zlibOf(std::string(64 * kMiB, '\0'));
  struct Case {
    const char* name;
    std::string file;
    size_t objects, xref;
  };
  std::vector<Case> cases;
  {
    std::string f = "%PDF-1.5\n";
    const std::string twice = zlibOf(zeros);
    for (int i = 1; i <= 4; ++i) {
      f += streamObject(i, "/Type /ObjStm /N 1 /First 4 /Filter [/FlateDecode /FlateDecode]", twice);
    }
    cases.push_back({"two flates", f + "startxref\n0\n%%EOF\n", 4, 0});
  }
  {
    // Object 7's text is "<<a>>"; object 8 would run to an offset past
    // anything a stream decodes to, and object 9 (the last, to the end of
    // the data) starts there.
    const std::string head = "7 0 8 6 9 99999999 ";
    const std::string body = "<<a>> <<b>> <<c>> " + std::string(48 * kMiB, '\0');
    const std::string dict = "/Type /ObjStm /N 3 /First " + std::to_string(head.size()) + " /Filter /FlateDecode";
    std::string f = "%PDF-1.5\n" + streamObject(1, dict, zlibOf(head + body));
    cases.push_back({"objects before zeros", f + "startxref\n0\n%%EOF\n", 2, 0});
  }
  {
    const std::string entries = zlibOf(std::string(48 * kMiB, '\x03'));
    std::string f = "%PDF-1.5\n";
    const size_t at = f.size();
    f += streamObject(1, "/Type /XRef /W [1 1 1] /Size 16777216 /Filter /FlateDecode", entries);
    cases.push_back({"entries of no type", f + "startxref\n" + std::to_string(at) + "\n%%EOF\n", 1, 0});
  }
  // A first parse builds what the expressions keep between calls.
  {
    auto warm = document::Document::Open(tmp.Write("warm.pdf", cases.front().file.substr(0, 600)));
    ASSERT_TRUE(warm.has_value());
    ASSERT_TRUE(Parse(**warm).has_value());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = document::Document::Open(tmp.Write("f.pdf", c.file));
    ASSERT_TRUE(doc.has_value());
    kit::Result<PDFReport> r = kit::Fail("");
    const int64_t most = testkit::PeakLiveBytesDuring([&] { r = Parse(**doc); });
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->Objects.size(), c.objects);
    EXPECT_EQ(r->XRef.size(), c.xref);
    RecordProperty(std::string(c.name) + "_peak_bytes", std::to_string(most));
    // The document (read whole, and each object stream again), the zlib
    // state and the pieces in flight: each stream decodes to 48-64 MiB.
    EXPECT_LE(most, static_cast<int64_t>(3 * c.file.size() + 4 * kMiB)) << most << " bytes live at once";
  }
#endif
}

}  // namespace
}  // namespace quillmora::pdf
