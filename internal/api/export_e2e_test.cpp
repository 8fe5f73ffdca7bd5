// Saving and exporting through the real server: results compared byte for
// byte with the original file patched by dd.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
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

using testkit::Q;
using testkit::ReadFile;
using testkit::StatOf;

// A shell command that must succeed (a fatal failure otherwise).
void Sh(const std::string& cmd) { testkit::Shell(cmd); }

class ExportE2E : public testkit::TempDirTest {
 protected:
  ExportE2E() : TempDirTest("exporte2e") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    orig_ = tmp_.Path("orig.bin");
    // 300 KiB of varied bytes: five 64 KiB chunks.
    Sh("head -c 307200 /dev/urandom > " + orig_);
  }
  std::string P(const std::string& n) const { return tmp_.Path(n); }

  // Patches a file in place the way an independent tool does.
  void DdPatch(const std::string& file, int64_t off, uint8_t value) {
    Sh(kit::Sprintf("printf '\\%03o' | dd of=%s bs=1 seek=%lld conv=notrunc status=none", value,
                    file.c_str(), static_cast<long long>(off)));
  }
  void SetByte(const Server& srv, int64_t off, uint8_t value) {
    srv.Result("QuillmoraSetByte", kit::Sprintf("[%lld, \"%02x\"]", static_cast<long long>(off), value));
  }
  // Loads orig, sets the patches over the server and mirrors them with dd
  // into a copy; returns the copy's path.
  std::string LoadAndPatch(const Server& srv, const std::vector<std::pair<int64_t, uint8_t>>& patches) {
    srv.LoadFile(orig_);
    const std::string want = P("want.bin");
    Sh("cp " + orig_ + " " + want);
    for (auto [off, v] : patches) {
      SetByte(srv, off, v);
      DdPatch(want, off, v);
    }
    return want;
  }

  std::string orig_;
};

const std::vector<std::pair<int64_t, uint8_t>> kPatches = {
    {0, 0x00}, {1, 0xFF}, {65535, 0x41}, {65536, 0x42}, {200000, 0x7F}, {307199, 0xA5}};

TEST_F(ExportE2E, SaveAndRangeExportMatchDd) {
  Server srv;
  ASSERT_TRUE(srv.ok());
  const std::string want = LoadAndPatch(srv, kPatches);
  const std::string original = ReadFile(orig_);

  const std::string saved = P("saved.bin");
  json::Value r = srv.Result("QuillmoraSaveWorkingToPath", "[" + Q(saved) + "]");
  ASSERT_EQ(r.kind(), json::Value::Kind::Text);
  EXPECT_EQ(r.as_text(), saved);
  Sh("cmp " + saved + " " + want);
  EXPECT_EQ(StatOf(saved).st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(orig_), original);

  // Ranges, including one across a chunk border and one cut at the end.
  struct Case {
    int64_t start, length, written;
  };
  for (const Case c : {Case{65530, 20, 20}, Case{0, 1, 1}, Case{307000, 1000, 200}}) {
    const std::string out = P(kit::Sprintf("range-%lld.bin", static_cast<long long>(c.start)));
    const std::string cut = out + ".dd";
    r = srv.Result("QuillmoraExportRangeToPath",
                   kit::Sprintf("[%s, %lld, %lld]", Q(out).c_str(), static_cast<long long>(c.start),
                                static_cast<long long>(c.length)));
    EXPECT_EQ(r.kind() == json::Value::Kind::Text ? r.as_text() : "", out);
    Sh(kit::Sprintf("dd if=%s of=%s bs=1 skip=%lld count=%lld status=none", want.c_str(), cut.c_str(),
                    static_cast<long long>(c.start), static_cast<long long>(c.written)));
    Sh("cmp " + out + " " + cut);
  }

  // An existing target keeps its mode and is truncated.
  const std::string existing = P("existing.bin");
  Sh("head -c 400000 /dev/zero > " + existing + " && chmod 0644 " + existing);
  srv.Result("QuillmoraSaveWorkingToPath", "[" + Q(existing) + "]");
  Sh("cmp " + existing + " " + want);
  EXPECT_EQ(StatOf(existing).st_mode & 07777, 0644u);

  // Saving changed nothing in the document.
  json::Value st = srv.Result("QuillmoraState");
  ASSERT_EQ(st.kind(), json::Value::Kind::Record);
  const json::Value* dirty = st.as_record().Find("dirty");
  ASSERT_NE(dirty, nullptr);
  EXPECT_TRUE(dirty->as_bool());
}

TEST_F(ExportE2E, SaveOverTheOpenFile) {
  Server srv;
  ASSERT_TRUE(srv.ok());
  ASSERT_EQ(::chmod(orig_.c_str(), 0640), 0);
  const std::string before = P("before.bin");
  Sh("cp " + orig_ + " " + before);
  const std::string link = P("link.bin");
  ASSERT_EQ(::symlink(orig_.c_str(), link.c_str()), 0);
  const std::string want = LoadAndPatch(srv, kPatches);
  const ino_t old_ino = StatOf(orig_).st_ino;

  // Through a symbolic link to the open file.
  json::Value r = srv.Result("QuillmoraSaveWorkingToPath", "[" + Q(link) + "]");
  EXPECT_EQ(r.kind() == json::Value::Kind::Text ? r.as_text() : "", link);
  Sh("cmp " + orig_ + " " + want);
  EXPECT_NE(StatOf(orig_).st_ino, old_ino);
  EXPECT_EQ(StatOf(orig_).st_mode & 07777, 0640u);
  struct stat lst {};
  ASSERT_EQ(::lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 4u);  // orig, before, link, want: no temporary left

  // The document keeps its lists and reads the new file: undoing every
  // edit gives back the bytes the file held before the save.
  json::Value st = srv.Result("QuillmoraState");
  ASSERT_EQ(st.kind(), json::Value::Kind::Record);
  const json::Value* undo_len = st.as_record().Find("undoLen");
  ASSERT_TRUE(undo_len != nullptr && undo_len->kind() == json::Value::Kind::Number);
  EXPECT_EQ(undo_len->as_number_text(), std::to_string(kPatches.size()));
  EXPECT_TRUE(st.as_record().Find("dirty")->as_bool());
  for (size_t i = 0; i < kPatches.size(); ++i) srv.Result("QuillmoraUndo");
  const std::string undone = P("undone.bin");
  srv.Result("QuillmoraSaveWorkingToPath", "[" + Q(undone) + "]");
  Sh("cmp " + undone + " " + before);

  // Redo of the first edit, one new edit, and a second save over the file.
  srv.Result("QuillmoraRedo");
  SetByte(srv, 12345, 0x99);
  DdPatch(before, kPatches[0].first, kPatches[0].second);
  DdPatch(before, 12345, 0x99);
  srv.Result("QuillmoraSaveWorkingToPath", "[" + Q(orig_) + "]");
  Sh("cmp " + orig_ + " " + before);
  EXPECT_EQ(StatOf(orig_).st_mode & 07777, 0640u);
}

TEST_F(ExportE2E, ErrorsOverTheWire) {
  Server srv;
  ASSERT_TRUE(srv.ok());
  const std::string out = P("out.bin");
  EXPECT_EQ(srv.Error("QuillmoraSaveWorking"), "open a file first");
  EXPECT_EQ(srv.Error("QuillmoraSaveWorkingToPath", "[\"   \"]"), "open a file first");
  EXPECT_EQ(srv.Error("QuillmoraExportRangeToPath", "[\"\", 0, 1]"), "export path is required");
  EXPECT_EQ(srv.Error("QuillmoraExportRangeToPath", "[" + Q(out) + ", 0, 1]"), "open a file first");
  EXPECT_EQ(srv.Error("QuillmoraExportJSON", "[\"x\", {\"a\": 1}]"), "application context not set");
  EXPECT_EQ(srv.Error("QuillmoraExportRange", "[\"x\", 0, 1]"), "application context not set");

  Sh("head -c 100 /dev/urandom > " + P("hundred.bin"));
  srv.LoadFile(P("hundred.bin"));
  EXPECT_EQ(srv.Error("QuillmoraSaveWorking"), "application context not set");
  EXPECT_EQ(srv.Error("QuillmoraSaveWorkingToPath", "[\" \\t \"]"), "save path is required");
  EXPECT_EQ(srv.Error("QuillmoraExportRange", "[\"x\", -1, 0]"), "application context not set");
  EXPECT_EQ(srv.Error("QuillmoraExportRangeToPath", "[" + Q(out) + ", -1, 10]"),
            "export start must be non-negative");
  EXPECT_EQ(srv.Error("QuillmoraExportRangeToPath", "[" + Q(out) + ", 0, 0]"),
            "this finding does not have a known exportable length");
  EXPECT_EQ(srv.Error("QuillmoraExportRangeToPath", "[" + Q(out) + ", 100, 1]"),
            "export start is outside the document");
  EXPECT_FALSE(fs::exists(out));
  json::Value r = srv.Result("QuillmoraExportRangeToPath", "[" + Q(out) + ", 90, 50]");
  EXPECT_EQ(r.kind() == json::Value::Kind::Text ? r.as_text() : "", out);
  EXPECT_EQ(ReadFile(out), ReadFile(P("hundred.bin")).substr(90));
  const std::string missing = P("no/such.bin");
  EXPECT_EQ(srv.Error("QuillmoraSaveWorkingToPath", "[" + Q(missing) + "]"),
            "open " + missing + ": no such file or directory");
}

}  // namespace
}  // namespace quillmora::api
