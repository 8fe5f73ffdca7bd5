// The case archive through the tool runner with a fake save dialog, read
// back with unzip and Python's zipfile.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "api/export.h"
#include "api/fake_dialog.h"
#include "api/tools.h"
#include "quillmora/kit/json.h"
#include "quillmora/testkit/json.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

using testing::FakeDialog;
using testkit::Enc;
using testkit::Get;
using testkit::Int;
using testkit::Text;

// The entries' names in archive order, after Python's testzip() found
// nothing wrong and every entry is Deflated.
constexpr const char* kPythonNames = R"(python3 -c '
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())
print(" ".join(i.filename for i in z.infolist()))
' )";

// Sets TZ for the test's life.
class ZoneScope {
 public:
  // Copies the old value before the setenv below, since the pointer getenv returns may stop being
  // valid once the variable changes. The tzset after it makes the C library take up the new zone,
  // which localtime_r need not do by itself.
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    // Kept apart from old_ because a TZ that is set but empty differs from one that is unset: the
    // first is put back as an empty string, the second is removed again.
    had_ = std::getenv("TZ") != nullptr;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// Runs the "case" tool through the service, so locking, dialog and archive writing take part as in
// real use. The fake dialog answers with the path a test chose and records what it was asked.
class CaseExportTest : public testkit::TempDirTest {
 protected:
  CaseExportTest() : TempDirTest("casetest") {}
  void SetUp() override {
    // A fatal failure in the base SetUp only leaves that function; the macro makes this one return
    // too, before the tests use the temporary directory.
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    if (!testkit::HaveTool("unzip")) GTEST_SKIP() << "unzip is not installed";
    svc_->SetContext(dialog_);
  }
  void Load(const std::string& name, const std::string& bytes) {
    ASSERT_TRUE(svc_->QuillmoraLoadFile(tmp_.Write(name, bytes), false).has_value());
  }
  // Sets the dialog's answer to out before running the tool, because the export takes its target
  // from nowhere else. A failed run is recorded without ending the test and yields null, so
  // callers that need the result check its members.
  json::Value Case(const std::string& out) {
    dialog_->answer = out;
    auto r = svc_->QuillmoraRunTool("case", json::Value());
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) return json::Value();
    // Read back as the client reads it.
    auto d = json::DecodeFirst(Enc(*r));
    return d ? d->value : json::Value();
  }
  std::string Entry(const std::string& zip, const std::string& name) {
    return testkit::RunOk("unzip -p " + zip + " " + name);
  }
  json::Value Tool(const std::string& name) {
    auto r = svc_->QuillmoraRunTool(name, json::Value());
    EXPECT_TRUE(r.has_value());
    return r ? *r : json::Value();
  }

  std::shared_ptr<Service> svc_ = NewQuillmoraService();
  std::shared_ptr<FakeDialog> dialog_ = std::make_shared<FakeDialog>();
};

TEST_F(CaseExportTest, ArchiveHoldsTheFourEntriesOfThePatchedDocument) {
  ZoneScope zone("UTC0");
  // The first line is 47 bytes long, so the run of 'A' covers offsets 47 to 70046 and the patch at
  // 70000 falls inside it, beyond the first 64 KiB.
  std::string bytes = "report for 10.0.0.1 and http://a.example.com/x\n";
  bytes += std::string(70000, 'A') + "<tag>&amp;";
  Load("evidence.disk.img", bytes);
  // Offsets 9 and 10 are chosen because their order as text differs from their order as numbers,
  // which the check of patches.json relies on.
  ASSERT_TRUE(svc_->QuillmoraSetByte(9, "cd").has_value());
  ASSERT_TRUE(svc_->QuillmoraSetByte(10, "ab").has_value());
  ASSERT_TRUE(svc_->QuillmoraSetByte(70000, "00").has_value());
  std::string patched = bytes;
  patched[9] = '\xcd';
  patched[10] = '\xab';
  patched[70000] = '\0';

  const std::string zip = tmp_.Path("c.zip");
  const json::Value r = Case(zip);
  ASSERT_EQ(dialog_->calls.size(), 1u);
  EXPECT_EQ(dialog_->calls[0].default_name, "evidence.disk.case.zip");
  EXPECT_EQ(dialog_->calls[0].title, "Export Quillmora Case");
  // The export passes an empty filter list to the dialog.
  EXPECT_EQ(dialog_->calls[0].filters, 0u);
  EXPECT_EQ(Text(Get(r, "path")), zip);
  EXPECT_EQ(Int(Get(r, "bytes")), static_cast<int64_t>(testkit::StatOf(zip).st_size));
  // The target did not exist, so it was created with mode 0600.
  EXPECT_EQ(testkit::ModeOf(zip), 0600u);

  const std::string t = testkit::RunOk("unzip -t " + zip);
  EXPECT_NE(t.find("No errors detected"), std::string::npos) << t;
  EXPECT_EQ(testkit::RunOk(std::string(kPythonNames) + zip), "manifest.json working.bin overview.json patches.json\n");
  EXPECT_EQ(Entry(zip, "working.bin"), patched);
  // Keys sort as text, so "10" and "70000" come before "9". Values are decimal: 0xab is 171 and
  // 0xcd is 205.
  EXPECT_EQ(Entry(zip, "patches.json"), "{\n  \"10\": 171,\n  \"70000\": 0,\n  \"9\": 205\n}");

  const std::string manifest = Entry(zip, "manifest.json");
  auto m = json::DecodeFirst(manifest);
  ASSERT_TRUE(m) << manifest;
  std::vector<std::string> keys;
  for (const auto& [k, v] : m->value.as_record().members()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"exportedAt", "hashes", "name", "size"}));
  EXPECT_EQ(Enc(Get(m->value, "hashes")), Enc(Tool("hashes")));
  EXPECT_EQ(Text(Get(m->value, "name")), "evidence.disk.img");
  EXPECT_EQ(Int(Get(m->value, "size")), static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(std::regex_match(Text(Get(m->value, "exportedAt")),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << Text(Get(m->value, "exportedAt"));
  // Indented, two blanks a level, no newline at the end.
  EXPECT_EQ(manifest.substr(0, 18), "{\n  \"exportedAt\": ");
  EXPECT_EQ(manifest.back(), '}');

  const std::string overview = Entry(zip, "overview.json");
  // The archive's overview comes from a streaming writer and the tool's from a JSON value;
  // comparing the texts byte for byte holds both to the same member order, escapes and
  // indentation.
  auto o = json::EncodeIndent(Tool("overview"));
  ASSERT_TRUE(o);
  EXPECT_EQ(overview, *o);
}

TEST_F(CaseExportTest, CleanDocumentAndTheZoneOffset) {
  // POSIX zone strings count hours west of UTC as positive, hence the minus sign for an offset of
  // +05:30.
  ZoneScope zone("XYZ-5:30");  // five and a half hours east of UTC
  Load("pro<f>&ile", "plain bytes");
  const std::string zip = tmp_.Path("clean.zip");
  Case(zip);
  EXPECT_EQ(dialog_->calls.at(0).default_name, "pro<f>&ile.case.zip");
  EXPECT_EQ(Entry(zip, "patches.json"), "{}");
  EXPECT_EQ(Entry(zip, "working.bin"), "plain bytes");
  const std::string manifest = Entry(zip, "manifest.json");
  EXPECT_NE(manifest.find(R"("name": "pro\u003cf\u003e\u0026ile")"), std::string::npos) << manifest;
  auto m = json::DecodeFirst(manifest);
  ASSERT_TRUE(m);
  EXPECT_TRUE(std::regex_match(Text(Get(m->value, "exportedAt")),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+05:30)")))
      << Text(Get(m->value, "exportedAt"));
}

TEST_F(CaseExportTest, DefaultNames) {
  // Only the last dot counts. In ".profile" it is at position 0, so nothing is left before the
  // suffix; in "dir.v2." it is the final character, so only that dot goes.
  const std::pair<const char*, const char*> cases[] = {
      {"a.tar.gz", "a.tar.case.zip"}, {"noext", "noext.case.zip"}, {".profile", ".case.zip"},
      {"dir.v2.", "dir.v2.case.zip"}, {"", ".case.zip"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(caseArchiveName(name), want) << name;
}

TEST_F(CaseExportTest, DialogOutcomesAndTheOwnFile) {
  Load("doc.bin", "0123456789");
  // Cancelled: no map, no file.
  dialog_->answer = std::string();
  // The empty path returns null before any file is opened.
  auto cancelled = svc_->QuillmoraRunTool("case", json::Value());
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  dialog_->answer = kit::Fail("dialog broke");
  auto broke = svc_->QuillmoraRunTool("case", json::Value());
  ASSERT_FALSE(broke);
  EXPECT_EQ(broke.error().message(), "dialog broke");

  // An existing target keeps its mode; the document's own file is replaced
  // whole, and the document still reads its bytes from what it opened.
  const std::string other = tmp_.WriteMode("old.zip", kit::ToBytes("old"), 0640);
  Case(other);
  EXPECT_EQ(testkit::ModeOf(other), 0640u);
  EXPECT_EQ(Entry(other, "working.bin"), "0123456789");
  const std::string own = tmp_.Path("doc.bin");
  // The archive is written from the very file it replaces. Truncating that file first would lose
  // the bytes still to be read, so the new file is renamed over it only after everything is
  // written.
  Case(own);
  EXPECT_EQ(Entry(own, "working.bin"), "0123456789");

  // Not through the locked runner.
  {
    quillmoraState& st = quillmoraEngine(svc_.get());
    // The inner block releases the engine lock before the service calls further down.
    std::lock_guard lock(st.mu);
    auto direct = runToolLocked(st, "case", json::Value());
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message(), "case export must run through the service");
  }
  // Without a dialog, and without a document.
  svc_->SetContext(nullptr);
  // A document is still loaded here, so the missing context alone causes the error; the fresh
  // service below has a dialog but no document.
  auto no_ctx = svc_->QuillmoraRunTool("case", json::Value());
  ASSERT_FALSE(no_ctx);
  EXPECT_EQ(no_ctx.error().message(), "application context not set");
  auto fresh = NewQuillmoraService();
  fresh->SetContext(dialog_);
  auto no_doc = fresh->QuillmoraRunTool("case", json::Value());
  ASSERT_FALSE(no_doc);
  EXPECT_EQ(no_doc.error().message(), "open a file first");
}

// ZIP64: a sparse document past 4 GiB. Slow (the document is digested
// twice, deflated and read back by unzip), so it runs only when
// QUILLMORA_SLOW_TESTS is set.
TEST_F(CaseExportTest, DocumentPastFourGiBUsesZip64) {
  if (std::getenv("QUILLMORA_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set QUILLMORA_SLOW_TESTS=1 to run";
  const std::string path = tmp_.Write("huge.bin", "start of a huge image\n");
  // 4294967296 + 12345 = 4294979641, more than a 32-bit ZIP size field can hold. The shift needs
  // the 64-bit operand, as 4 << 30 overflows an int.
  const int64_t size = (int64_t{4} << 30) + 12345;
  // Growing the file this way leaves a hole that reads as zeros without filling the disk.
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
  ASSERT_TRUE(svc_->QuillmoraLoadFile(path, false).has_value());
  // Patching the very last byte lets the tail check below show that the archive reaches the
  // document's end: two zeros from the hole, then 7f.
  ASSERT_TRUE(svc_->QuillmoraSetByte(size - 1, "7f").has_value());
  const std::string zip = tmp_.Path("huge.zip");
  Case(zip);
  const std::string t = testkit::RunOk("unzip -t " + zip);
  EXPECT_NE(t.find("No errors detected"), std::string::npos) << t;
  EXPECT_EQ(testkit::RunOk("unzip -p " + zip + " working.bin | tail -c 3 | od -An -tx1"), " 00 00 7f\n");
  EXPECT_EQ(testkit::RunOk("unzip -p " + zip + " working.bin | wc -c"), std::to_string(size) + "\n");
  EXPECT_EQ(testkit::RunOk(std::string(kPythonNames) + zip), "manifest.json working.bin overview.json patches.json\n");
}

}  // namespace
}  // namespace quillmora::api
