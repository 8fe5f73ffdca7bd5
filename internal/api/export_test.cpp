#include "api/export.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/fake_dialog.h"
#include "quillmora/kit/json.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

namespace fs = std::filesystem;
using kit::Bytes;

using testing::FakeDialog;

Bytes Seq(size_t n, uint8_t salt = 0) { return testkit::Seq(n, salt, 7); }

std::string ErrorOf(const Result<std::string>& r) { return r ? std::string("<ok>") : r.error().message(); }

// Runs `body` with writes past `cap` bytes failing ("file too large")
// instead of raising SIGXFSZ, then restores the limit and the signal's
// action. False when either could not be set or restored.
bool WithFileSizeLimit(rlim_t cap, const std::function<void()>& body) {
  struct sigaction ign {}, old_act {};
  ign.sa_handler = SIG_IGN;
  if (::sigaction(SIGXFSZ, &ign, &old_act) != 0) return false;
  struct rlimit old_lim {};
  if (::getrlimit(RLIMIT_FSIZE, &old_lim) != 0) return false;
  struct rlimit lim = old_lim;
  lim.rlim_cur = cap;
  if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return false;
  body();
  const bool restored = ::setrlimit(RLIMIT_FSIZE, &old_lim) == 0;
  return ::sigaction(SIGXFSZ, &old_act, nullptr) == 0 && restored;
}

class ExportTest : public testkit::TempDirTest {
 protected:
  ExportTest() : TempDirTest("exporttest") {}
  std::string P(const std::string& name) const { return tmp_.Path(name); }
  std::string Write(const std::string& name, const Bytes& data, mode_t mode = 0644) {
    return tmp_.WriteMode(name, data, mode);
  }
  static Bytes Read(const std::string& p) { return testkit::ReadBytes(p); }
  static struct stat Stat(const std::string& p) { return testkit::StatOf(p); }
  static mode_t Mode(const std::string& p) { return testkit::ModeOf(p); }
  void Load(const std::string& path) { ASSERT_TRUE(svc_->QuillmoraLoadFile(path, false).has_value()); }
  DocumentPtr Doc() const { return quillmoraWorkingDocument(*svc_); }
  Bytes Working() const {
    auto b = Doc()->Range(0, Doc()->Size());
    EXPECT_TRUE(b.has_value());
    return b ? *b : Bytes();
  }
  // Names in the directory other than the given ones (left-over temporaries).
  std::vector<std::string> Others(const std::vector<std::string>& known) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename().string();
      if (std::find(known.begin(), known.end(), n) == known.end()) out.push_back(n);
    }
    return out;
  }
  std::shared_ptr<FakeDialog> UseDialog() {
    auto d = std::make_shared<FakeDialog>();
    svc_->SetContext(d);
    return d;
  }

  std::shared_ptr<Service> svc_ = NewQuillmoraService();
};

TEST(SafeExportName, Cases) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"  found.bin\t\n", "found.bin"},
      {"dir/sub/", "sub"},
      {"/a/b/c.txt", "c.txt"},
      {"dir//sub//", "sub"},
      {"", "FB"},
      {"   ", "FB"},
      {".", "FB"},
      {"a/.", "FB"},
      {"/", "FB"},
      {"///", "FB"},
      {std::string("a\0b", 3), "FB"},
      {"..", ".."},
      {" a b ", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeExportName(c.in, "FB"), c.want) << c.in;
}

// Without an application context, as in the server: every operation's
// first failing check, in the order the client must see them.
TEST_F(ExportTest, CheckOrderWithoutContext) {
  const std::string out = P("out.bin");
  // No document.
  EXPECT_EQ(ErrorOf(svc_->QuillmoraSaveWorking()), "open a file first");
  EXPECT_EQ(ErrorOf(svc_->QuillmoraSaveWorkingToPath("  ")), "open a file first");
  EXPECT_EQ(ErrorOf(svc_->QuillmoraSaveWorkingToPath(out)), "open a file first");
  EXPECT_EQ(ErrorOf(svc_->QuillmoraExportJSON("x", json::Value(json::Map{}))),
            "application context not set");
  EXPECT_EQ(ErrorOf(svc_->QuillmoraExportRange("x", -1, 0)), "application context not set");
  EXPECT_EQ(ErrorOf(svc_->QuillmoraExportRangeToPath("", 0, 1)), "export path is required");
  EXPECT_EQ(ErrorOf(svc_->QuillmoraExportRangeToPath(" \t\n", -1, 0)), "export path is required");
  EXPECT_EQ(ErrorOf(svc_->QuillmoraExportRangeToPath(out, -1, 0)), "open a file first");

  // A 100-byte document.
  Load(Write("doc.bin", Seq(100)));
  EXPECT_EQ(ErrorOf(svc_->QuillmoraSaveWorking()), "application context not set");
  EXPECT_EQ(ErrorOf(svc_->QuillmoraSaveWorkingToPath(" \t ")), "save path is required");
  EXPECT_EQ(ErrorOf(svc_->QuillmoraExportRange("x", -1, 0)), "application context not set");
  struct Case {
    int64_t start, length;
    std::string want;
  };
  const std::vector<Case> cases = {
      {-1, 0, "export start must be non-negative"},
      {-1, 10, "export start must be non-negative"},
      {0, 0, "this finding does not have a known exportable length"},
      {200, -5, "this finding does not have a known exportable length"},
      {100, 1, "export start is outside the document"},
      {INT64_MAX, INT64_MAX, "export start is outside the document"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(svc_->QuillmoraExportRangeToPath(out, c.start, c.length)), c.want)
        << c.start << " " << c.length;
  }
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(Others({"doc.bin"}), std::vector<std::string>{});
}

TEST_F(ExportTest, RangeIsCutAtTheEnd) {
  const Bytes data = Seq(100);
  Load(Write("doc.bin", data));
  const std::string out = P("range.bin");
  auto r = svc_->QuillmoraExportRangeToPath(out, 90, 50);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, out);
  EXPECT_EQ(Read(out), Bytes(data.begin() + 90, data.end()));
  // Start and length beyond what any sum could hold.
  ASSERT_TRUE(svc_->QuillmoraExportRangeToPath(out, 99, INT64_MAX).has_value());
  EXPECT_EQ(Read(out), Bytes{data[99]});
  auto cut = quillmoraRangeExportDocument(*svc_, 10, 5);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->length, 5);
  EXPECT_EQ(cut->doc, Doc());
}

TEST_F(ExportTest, SavesPatchedBytesAcrossChunksAndLeavesTheDocumentAsItWas) {
  const Bytes data = Seq(3 * 65536 + 123);
  const std::string src = Write("doc.bin", data);
  Load(src);
  Bytes want = data;
  for (int64_t off : {int64_t{0}, int64_t{65535}, int64_t{65536}, int64_t{131072}, int64_t{3 * 65536 + 122}}) {
    ASSERT_TRUE(Doc()->Set(off, static_cast<uint8_t>(~want[static_cast<size_t>(off)])).has_value());
    want[static_cast<size_t>(off)] = static_cast<uint8_t>(~want[static_cast<size_t>(off)]);
  }
  const auto patches = Doc()->Patches();
  const std::string out = P("saved.bin");
  auto r = svc_->QuillmoraSaveWorkingToPath(out);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(Read(out), want);
  EXPECT_EQ(Read(src), data);
  // Saving neither cleans the document nor touches its lists.
  EXPECT_TRUE(Doc()->IsDirty());
  EXPECT_EQ(Doc()->Patches(), patches);
  EXPECT_EQ(Doc()->HistoryLen(), 5);

  // A clean document saves as a copy of its file; a range of the patched
  // one holds the patched bytes of that range.
  ASSERT_TRUE(svc_->QuillmoraExportRangeToPath(out, 65530, 10).has_value());
  EXPECT_EQ(Read(out), Bytes(want.begin() + 65530, want.begin() + 65540));
  Doc()->Revert();
  ASSERT_TRUE(svc_->QuillmoraSaveWorkingToPath(out).has_value());
  EXPECT_EQ(Read(out), data);
}

// A save or export over a document whose file was deleted, cut or
// replaced would write zeros or another program's bytes under the patches:
// it fails before anything is written, and the target stays as it was.
TEST_F(ExportTest, ChangedDocumentFileIsNotSaved) {
  struct Case {
    const char* label;
    std::function<void(const std::string&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"truncated", [](const std::string& f) { ASSERT_EQ(::truncate(f.c_str(), 60), 0); },
       "document file changed on disk: size is 60 bytes, was 100"},
      {"deleted", [](const std::string& f) { ASSERT_EQ(::unlink(f.c_str()), 0); },
       "document file changed on disk: " + P("doc.bin") + " no longer exists"},
      {"replaced by a longer file",
       [this](const std::string& f) {
         const std::string other = Write("new.bin", Seq(1000, 9));
         ASSERT_EQ(::rename(other.c_str(), f.c_str()), 0);
       },
       "document file changed on disk: size is 1000 bytes, was 100"},
      {"replaced by a directory",
       [](const std::string& f) {
         ASSERT_EQ(::unlink(f.c_str()), 0);
         ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
       },
       "document file changed on disk: " + P("doc.bin") + " is now a directory"},
      // Of the same size: told apart by the file's identity (device, inode,
      // modification time).
      {"another file of the same size renamed over it",
       [this](const std::string& f) {
         const std::string other = Write("new.bin", Seq(100, 9));
         ASSERT_EQ(::rename(other.c_str(), f.c_str()), 0);
       },
       "document file changed on disk: " + P("doc.bin") + " is a different file"},
      {"rewritten in place",
       [](const std::string& f) {
         int fd = ::open(f.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "zz", 2, 10), 2);
         // A rewrite within the clock's tick keeps the time; one a second
         // later does not.
         struct stat st {};
         ASSERT_EQ(::fstat(fd, &st), 0);
         struct timespec times[2] = {st.st_atim, st.st_mtim};
         times[1].tv_sec += 1;
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       },
       "document file changed on disk: " + P("doc.bin") + " was modified"},
  };
  auto dialog = UseDialog();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path(), ec);
    const std::string src = Write("doc.bin", Seq(100));
    Load(src);
    ASSERT_TRUE(Doc()->Set(0, 0xEE).has_value());
    const std::string existing = Write("existing.bin", Seq(500, 3), 0640);
    c.change(src);
    const Bytes file_now = fs::is_regular_file(src) ? Read(src) : Bytes();
    EXPECT_EQ(ErrorOf(svc_->QuillmoraSaveWorkingToPath(existing)), c.want);
    EXPECT_EQ(ErrorOf(svc_->QuillmoraExportRangeToPath(existing, 0, 10)), c.want);
    EXPECT_EQ(ErrorOf(svc_->QuillmoraSaveWorkingToPath(P("fresh.bin"))), c.want);
    dialog->answer = P("case.zip");
    auto archived = quillmoraExportCase(*svc_, *Doc());
    EXPECT_EQ(archived ? std::string("<ok>") : archived.error().message(), c.want);
    EXPECT_EQ(Read(existing), Seq(500, 3));
    EXPECT_FALSE(fs::exists(P("fresh.bin")));
    if (fs::is_regular_file(src)) {
      // Not even the document's own path is written over.
      EXPECT_EQ(ErrorOf(svc_->QuillmoraSaveWorkingToPath(src)), c.want);
      EXPECT_EQ(Read(src), file_now);
    }
    EXPECT_EQ(Others({"doc.bin", "existing.bin"}), std::vector<std::string>{});
    // Reads still follow the file at the path.
    EXPECT_EQ(Doc()->HistoryLen(), 1);
  }
}

// A save over the document's own file puts a new file there, which the
// document then expects: later saves go on working, and a change after
// them is still caught. A save onto another link of the same file leaves
// the document's path naming the old file, which stays the expected one.
TEST_F(ExportTest, SaveOverTheOwnFileTakesTheNewFile) {
  const std::string file = Write("doc.bin", Seq(1000));
  const std::string link = P("other.bin");
  ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
  Load(file);
  ASSERT_TRUE(Doc()->Set(0, 0xEE).has_value());
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(ErrorOf(svc_->QuillmoraSaveWorkingToPath(file)), "<ok>");
    EXPECT_EQ(Read(file), Working());
    ASSERT_TRUE(Doc()->Set(1 + i, 0xEE).has_value());
  }
  ASSERT_EQ(ErrorOf(svc_->QuillmoraExportRangeToPath(P("part.bin"), 0, 10)), "<ok>");
  ASSERT_EQ(ErrorOf(svc_->QuillmoraSaveWorkingToPath(link)), "<ok>");
  EXPECT_EQ(ErrorOf(svc_->QuillmoraSaveWorkingToPath(file)), "<ok>");
  EXPECT_EQ(Read(file), Working());

  const std::string other = Write("new.bin", Seq(1000, 9));
  ASSERT_EQ(::rename(other.c_str(), file.c_str()), 0);
  EXPECT_EQ(ErrorOf(svc_->QuillmoraSaveWorkingToPath(file)),
            "document file changed on disk: " + file + " is a different file");
  EXPECT_EQ(Read(file), Seq(1000, 9));
}

// A new target is made beside where it goes and renamed there only when
// complete: while the save runs, and after a shutdown cut it off, nothing
// is at the target. A dangling link is still followed, as open would.
TEST_F(ExportTest, NewTargetAppearsOnlyWhenComplete) {
  const std::string target = P("new.bin");
  {
    auto f = ExportFile::Open(target, nullptr);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_TRUE(f->replacing());
    EXPECT_TRUE(fs::path(f->name()).filename().string().starts_with("."));
    EXPECT_EQ(fs::path(f->name()).parent_path(), fs::path(dir_));
    ASSERT_TRUE(f->Write(Seq(50)).has_value());
    EXPECT_FALSE(fs::exists(target));
    ASSERT_TRUE(f->Commit().has_value());
  }
  EXPECT_EQ(Read(target), Seq(50));
  EXPECT_EQ(Mode(target), 0600u);

  // A relative path goes beside where it points.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  {
    auto f = ExportFile::Open("rel.bin", nullptr);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(f->Write(Seq(5)).has_value());
    EXPECT_TRUE(f->Commit().has_value());
  }
  fs::current_path(cwd);
  EXPECT_EQ(Read(P("rel.bin")), Seq(5));

  ASSERT_EQ(::symlink("made.bin", P("dangling").c_str()), 0);
  Load(Write("doc.bin", Seq(70)));
  ASSERT_EQ(ErrorOf(svc_->QuillmoraSaveWorkingToPath(P("dangling"))), "<ok>");
  EXPECT_EQ(Read(P("made.bin")), Seq(70));
  struct stat lst {};
  ASSERT_EQ(::lstat(P("dangling").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));

  const std::string late = P("late.bin");
  EXPECT_EXIT(
      {
        auto f = ExportFile::Open(late, nullptr);
        if (!f || !fs::exists(f->name())) ::_exit(10);
        if (!f->Write(Seq(50)).has_value()) ::_exit(11);
        RemoveUnfinishedSaves();
        if (fs::exists(f->name())) ::_exit(12);
        if (f->Commit().has_value()) ::_exit(13);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Others({"new.bin", "rel.bin", "dangling", "made.bin", "doc.bin"}), std::vector<std::string>{});
}

TEST_F(ExportTest, NewFilesAre0600AndExistingOnesKeepTheirMode) {
  const mode_t old_mask = ::umask(022);
  Load(Write("doc.bin", Seq(100)));
  const std::string fresh = P("fresh.bin");
  ASSERT_TRUE(svc_->QuillmoraSaveWorkingToPath(fresh).has_value());
  EXPECT_EQ(Mode(fresh), 0600u);

  // An existing longer file is replaced whole and keeps its mode.
  const std::string existing = Write("existing.bin", Seq(5000, 3), 0754);
  ASSERT_TRUE(svc_->QuillmoraExportRangeToPath(existing, 10, 20).has_value());
  EXPECT_EQ(Mode(existing), 0754u);
  const Bytes doc = Seq(100);
  EXPECT_EQ(Read(existing), Bytes(doc.begin() + 10, doc.begin() + 30));

  // The JSON export writes the same way.
  auto dialog = UseDialog();
  dialog->answer = P("fresh.json");
  ASSERT_TRUE(svc_->QuillmoraExportJSON("r", json::Value(json::Map{})).has_value());
  EXPECT_EQ(Mode(P("fresh.json")), 0600u);
  dialog->answer = existing;
  ASSERT_TRUE(svc_->QuillmoraExportJSON("r", json::Value(json::Map{})).has_value());
  EXPECT_EQ(Mode(existing), 0754u);
  EXPECT_EQ(Read(existing), (Bytes{'{', '}'}));
  ::umask(old_mask);
}

TEST_F(ExportTest, OsErrorsAreReturnedUnchanged) {
  Load(Write("doc.bin", Seq(100)));
  const std::string missing_dir = P("nope/out.bin");
  EXPECT_EQ(ErrorOf(svc_->QuillmoraSaveWorkingToPath(missing_dir)),
            "open " + missing_dir + ": no such file or directory");
  EXPECT_EQ(ErrorOf(svc_->QuillmoraExportRangeToPath(dir_, 0, 1)), "open " + dir_ + ": is a directory");
  const std::string nul(std::string(P("a")) + std::string("\0b", 2));
  EXPECT_EQ(ErrorOf(svc_->QuillmoraSaveWorkingToPath(nul)), "open " + nul + ": invalid argument");

  // A FIFO with no reader fails at once instead of blocking the request.
  const std::string fifo = P("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(ErrorOf(svc_->QuillmoraSaveWorkingToPath(fifo)), "open " + fifo + ": no such device or address");
}

// The path is used as received: only the emptiness test trims it.
TEST_F(ExportTest, PathIsNotTrimmed) {
  Load(Write("doc.bin", Seq(100)));
  const std::string padded = P(" padded.bin ");
  auto r = svc_->QuillmoraSaveWorkingToPath(padded);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, padded);
  EXPECT_TRUE(fs::exists(padded));
  EXPECT_FALSE(fs::exists(P("padded.bin")));
}

// ---- The document's own file ----

struct OwnCase {
  const char* label;
  // Given the directory and the document file, returns {path to load, target to write}.
  std::function<std::pair<std::string, std::string>(const std::string& dir, const std::string& file)> setup;
};

TEST_F(ExportTest, SavingOverTheOwnFileReplacesItWhole) {
  const std::vector<OwnCase> cases = {
      {"same path", [](const std::string&, const std::string& f) { return std::pair{f, f}; }},
      {"target is a symlink to it",
       [](const std::string& d, const std::string& f) {
         EXPECT_EQ(::symlink(f.c_str(), (d + "/link").c_str()), 0);
         return std::pair{f, d + "/link"};
       }},
      {"document opened through a relative symlink",
       [](const std::string& d, const std::string& f) {
         EXPECT_EQ(::symlink("doc.bin", (d + "/link").c_str()), 0);
         return std::pair{d + "/link", f};
       }},
      {"target spelled with dot-dot",
       [](const std::string& d, const std::string& f) {
         fs::create_directory(d + "/sub");
         return std::pair{f, d + "/sub/../doc.bin"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path(), ec);
    const Bytes data = Seq(2 * 65536 + 17);
    const std::string file = Write("doc.bin", data, 0640);
    const ino_t old_ino = Stat(file).st_ino;
    auto [load, target] = c.setup(dir_, file);
    Load(load);
    ASSERT_TRUE(Doc()->Set(1, 0xAA).has_value());
    ASSERT_TRUE(Doc()->Set(70000, 0xBB).has_value());
    const Bytes want = Working();
    const auto patches = Doc()->Patches();

    auto r = svc_->QuillmoraSaveWorkingToPath(target);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, target);
    EXPECT_EQ(Read(file), want);
    EXPECT_NE(Stat(file).st_ino, old_ino);
    EXPECT_EQ(Mode(file), 0640u);
    // Links stay links: the file they name was replaced, not the link.
    for (const char* link : {"link"}) {
      struct stat lst {};
      if (::lstat(P(link).c_str(), &lst) == 0) {
        EXPECT_TRUE(S_ISLNK(lst.st_mode));
      }
    }
    EXPECT_EQ(Others({"doc.bin", "link", "sub"}), std::vector<std::string>{});

    // The document reads the new file and keeps its patches and lists.
    EXPECT_EQ(Working(), want);
    EXPECT_EQ(Doc()->Patches(), patches);
    EXPECT_EQ(Doc()->HistoryLen(), 2);
    ASSERT_TRUE(Doc()->Undo());
    ASSERT_TRUE(Doc()->Undo());
    EXPECT_EQ(Working(), data);
    ASSERT_TRUE(Doc()->Redo());
    EXPECT_EQ((*Doc()->At(1)), 0xAA);
    ASSERT_TRUE(Doc()->Set(5, 0x55).has_value());
    EXPECT_EQ((*Doc()->At(5)), 0x55);
  }
}

TEST_F(ExportTest, HardLinkTargetIsReplacedAndTheDocumentFileKept) {
  const Bytes data = Seq(1000);
  const std::string file = Write("doc.bin", data, 0604);
  const std::string other = P("other.bin");
  ASSERT_EQ(::link(file.c_str(), other.c_str()), 0);
  Load(file);
  ASSERT_TRUE(Doc()->Set(0, 0xEE).has_value());
  const Bytes want = Working();

  ASSERT_TRUE(svc_->QuillmoraSaveWorkingToPath(other).has_value());
  // Writing in place would have truncated the document's own file too.
  EXPECT_EQ(Read(other), want);
  EXPECT_EQ(Read(file), data);
  EXPECT_NE(Stat(other).st_ino, Stat(file).st_ino);
  EXPECT_EQ(Mode(other), 0604u);
  EXPECT_EQ(Working(), want);
  EXPECT_EQ(Others({"doc.bin", "other.bin"}), std::vector<std::string>{});
}

TEST_F(ExportTest, RangeOverTheOwnFileReplacesItToo) {
  const Bytes data = Seq(300);
  const std::string file = Write("doc.bin", data);
  Load(file);
  ASSERT_TRUE(svc_->QuillmoraExportRangeToPath(file, 100, 50).has_value());
  EXPECT_EQ(Read(file), Bytes(data.begin() + 100, data.begin() + 150));
}

// A failure while the new file is written removes it and leaves the
// target as it was; a new target is never made at all.
TEST_F(ExportTest, FailedOwnFileSaveLeavesTheOriginal) {
  const Bytes data = Seq(200000);
  const std::string file = Write("doc.bin", data, 0640);
  const ino_t ino = Stat(file).st_ino;
  Load(file);
  ASSERT_TRUE(Doc()->Set(0, 0x01).has_value());

  Result<std::string> own = kit::Fail("not run");
  Result<std::string> other = kit::Fail("not run");
  ASSERT_TRUE(WithFileSizeLimit(100000, [&] {
    own = svc_->QuillmoraSaveWorkingToPath(file);
    other = svc_->QuillmoraSaveWorkingToPath(P("other.bin"));
  }));

  ASSERT_FALSE(own.has_value());
  EXPECT_TRUE(own.error().message().starts_with("write " + dir_ + "/")) << own.error().message();
  EXPECT_TRUE(own.error().message().ends_with(": file too large")) << own.error().message();
  EXPECT_EQ(Read(file), data);
  EXPECT_EQ(Stat(file).st_ino, ino);
  EXPECT_EQ(Mode(file), 0640u);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "write " + P("other.bin") + ": file too large");
  EXPECT_FALSE(fs::exists(P("other.bin")));
  EXPECT_EQ(Others({"doc.bin"}), std::vector<std::string>{});
  EXPECT_EQ(Working()[0], 0x01);
}

// Any existing regular file is written through a new file and a rename, so
// a save or export that fails part-way leaves it byte for byte as it was.
TEST_F(ExportTest, FailedWriteLeavesAnExistingTargetUntouched) {
  const Bytes data = Seq(200000);
  Load(Write("doc.bin", data));
  ASSERT_TRUE(Doc()->Set(0, 0x01).has_value());
  const std::string other = Write("other.bin", Seq(150000, 4), 0604);
  const ino_t ino = Stat(other).st_ino;

  Result<std::string> saved = kit::Fail("not run");
  Result<std::string> exported = kit::Fail("not run");
  ASSERT_TRUE(WithFileSizeLimit(100000, [&] {
    saved = svc_->QuillmoraSaveWorkingToPath(other);
    exported = svc_->QuillmoraExportRangeToPath(other, 10, 150000);
  }));

  EXPECT_EQ(ErrorOf(saved), "write " + other + ": file too large");
  EXPECT_EQ(ErrorOf(exported), "write " + other + ": file too large");
  EXPECT_EQ(Read(other), Seq(150000, 4));
  EXPECT_EQ(Stat(other).st_ino, ino);
  EXPECT_EQ(Mode(other), 0604u);
  EXPECT_EQ(Others({"doc.bin", "other.bin"}), std::vector<std::string>{});

  // With room again the same save replaces it whole, mode kept.
  ASSERT_TRUE(svc_->QuillmoraSaveWorkingToPath(other).has_value());
  EXPECT_EQ(Read(other), Working());
  EXPECT_EQ(Mode(other), 0604u);
}

// The same on a file system that runs out of room. Needs a small tmpfs,
// which only root may mount; skipped elsewhere.
TEST_F(ExportTest, FullFileSystemLeavesAnExistingTargetUntouched) {
  const std::string mnt = P("small");
  fs::create_directory(mnt);
  if (std::system(("mount -t tmpfs -o size=1m tmpfs " + mnt + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  const std::string other = mnt + "/other.bin";
  {
    const Bytes old = Seq(210000, 2);
    ASSERT_EQ(tmp_.WriteMode("small/other.bin", old, 0640), other);
  }
  Load(Write("doc.bin", Seq(900000)));
  ASSERT_TRUE(Doc()->Fill(0, 16, 0xAB).has_value());
  auto saved = svc_->QuillmoraSaveWorkingToPath(other);
  auto exported = svc_->QuillmoraExportRangeToPath(other, 1, 899000);
  const Bytes after = Read(other);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(mnt)) left.push_back(e.path().filename().string());
  EXPECT_EQ(std::system(("umount " + mnt).c_str()), 0);
  EXPECT_EQ(ErrorOf(saved), "write " + other + ": no space left on device");
  EXPECT_EQ(ErrorOf(exported), "write " + other + ": no space left on device");
  EXPECT_EQ(after, Seq(210000, 2));
  EXPECT_EQ(left, std::vector<std::string>{"other.bin"});
}

// Special files are written in place: renaming over a FIFO would never
// reach its reader.
TEST_F(ExportTest, FifoTargetIsWrittenInPlace) {
  Load(Write("doc.bin", Seq(3000)));
  const std::string fifo = P("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Bytes got;
  std::thread reader([&] {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    uint8_t buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + n);
    ::close(fd);
  });
  // Until the reader has opened its end, the writer's open fails at once.
  Result<std::string> r = kit::Fail("not tried");
  for (int i = 0; i < 500 && !r; ++i) {
    r = svc_->QuillmoraExportRangeToPath(fifo, 0, 3000);
    if (!r) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  reader.join();
  // A FIFO has nothing to flush to disk; its bytes reached the reader whole.
  EXPECT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(got, Seq(3000));
  EXPECT_TRUE(S_ISFIFO(Stat(fifo).st_mode));
}

// A shutdown removes the new files of saves that have not finished and
// lets no later one start. Run in a child process: the refusal lasts for
// the rest of the process.
TEST_F(ExportTest, ShutdownRemovesUnfinishedSaves) {
  const std::string target = Write("target.bin", Seq(100, 1));
  EXPECT_EXIT(
      {
        auto f = ExportFile::Open(target, nullptr);
        if (!f || !f->replacing() || !fs::exists(f->name())) ::_exit(10);
        if (!f->Write(Seq(50)).has_value()) ::_exit(11);
        RemoveUnfinishedSaves();
        if (fs::exists(f->name())) ::_exit(12);
        if (f->Commit().has_value()) ::_exit(13);
        if (ExportFile::Open(target, nullptr).has_value()) ::_exit(14);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Read(target), Seq(100, 1));
  EXPECT_EQ(Others({"target.bin"}), std::vector<std::string>{});
}

// ---- Dialog-bound operations ----

TEST_F(ExportTest, SaveWorkingThroughTheDialog) {
  auto dialog = UseDialog();
  EXPECT_EQ(ErrorOf(svc_->QuillmoraSaveWorking()), "open a file first");
  EXPECT_TRUE(dialog->calls.empty());

  Load(Write("a<b>&.bin", Seq(100)));
  ASSERT_TRUE(Doc()->Set(3, 0).has_value());
  dialog->answer = kit::Fail("dialog broke");
  EXPECT_EQ(ErrorOf(svc_->QuillmoraSaveWorking()), "dialog broke");
  ASSERT_EQ(dialog->calls.size(), 1u);
  EXPECT_EQ(dialog->calls[0].default_name, "a<b>&.bin.patched");
  EXPECT_EQ(dialog->calls[0].title, "Save Working Copy");
  EXPECT_EQ(dialog->calls[0].filters, 0u);

  dialog->answer = std::string();
  auto cancelled = svc_->QuillmoraSaveWorking();
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(*cancelled, "");

  dialog->answer = P("chosen.bin");
  auto saved = svc_->QuillmoraSaveWorking();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, P("chosen.bin"));
  EXPECT_EQ(Read(P("chosen.bin")), Working());
  EXPECT_EQ(Mode(P("chosen.bin")), 0600u);
}

TEST_F(ExportTest, ExportRangeThroughTheDialog) {
  auto dialog = UseDialog();
  EXPECT_EQ(ErrorOf(svc_->QuillmoraExportRange("x", 0, 1)), "open a file first");
  Load(Write("doc.bin", Seq(0x2000)));
  // The range is checked before the dialog is shown.
  EXPECT_EQ(ErrorOf(svc_->QuillmoraExportRange("x", 0x3000, 1)), "export start is outside the document");
  EXPECT_TRUE(dialog->calls.empty());

  dialog->answer = P("found.bin");
  auto r = svc_->QuillmoraExportRange("", 0x1A2B, 0x1000);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, P("found.bin"));
  ASSERT_EQ(dialog->calls.size(), 1u);
  EXPECT_EQ(dialog->calls[0].default_name, "quillmora-00001a2b.bin");
  EXPECT_EQ(dialog->calls[0].title, "Export Found File");
  EXPECT_EQ(dialog->calls[0].filters, 0u);
  const Bytes all = Seq(0x2000);
  EXPECT_EQ(Read(P("found.bin")), Bytes(all.begin() + 0x1A2B, all.end()));

  dialog->answer = std::string();
  ASSERT_TRUE(svc_->QuillmoraExportRange(" dir/zip/ ", 0, 1).has_value());
  EXPECT_EQ(dialog->calls.back().default_name, "zip");
  dialog->answer = kit::Fail("no dialog today");
  EXPECT_EQ(ErrorOf(svc_->QuillmoraExportRange("x", 0, 1)), "no dialog today");
}

TEST_F(ExportTest, ExportRangeDefaultNameBeyond32Bits) {
  // A sparse file of 4 GiB + 16 bytes.
  const std::string big = P("big.bin");
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    if (::ftruncate(fd, (int64_t{1} << 32) + 16) != 0) {
      ::close(fd);
      GTEST_SKIP() << "no room for a sparse 4 GiB file";
    }
    ::close(fd);
  }
  Load(big);
  auto dialog = UseDialog();
  dialog->answer = P("tail.bin");
  ASSERT_TRUE(svc_->QuillmoraExportRange("", (int64_t{1} << 32) + 2, 100).has_value());
  EXPECT_EQ(dialog->calls.at(0).default_name, "quillmora-100000002.bin");
  EXPECT_EQ(Read(P("tail.bin")), Bytes(14, 0));
}

TEST_F(ExportTest, ExportJSONThroughTheDialog) {
  auto dialog = UseDialog();
  json::Map inner;
  inner.emplace("z", 1);
  inner.emplace("a", json::Array{json::Value(true), json::Value(nullptr)});
  json::Map data;
  data.emplace("tag", "<a&b>");
  data.emplace("inner", std::move(inner));
  data.emplace("empty", json::Map{});

  // Works with no document at all.
  dialog->answer = P("r.json");
  auto r = svc_->QuillmoraExportJSON("  results/x.json ", json::Value(data));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, P("r.json"));
  ASSERT_EQ(dialog->calls.size(), 1u);
  EXPECT_EQ(dialog->calls[0].default_name, "x.json");
  EXPECT_EQ(dialog->calls[0].title, "Export JSON");
  EXPECT_EQ(dialog->calls[0].filters, 0u);
  const std::string want =
      "{\n"
      "  \"empty\": {},\n"
      "  \"inner\": {\n"
      "    \"a\": [\n"
      "      true,\n"
      "      null\n"
      "    ],\n"
      "    \"z\": 1\n"
      "  },\n"
      "  \"tag\": \"\\u003ca\\u0026b\\u003e\"\n"
      "}";
  const Bytes got = Read(P("r.json"));
  EXPECT_EQ(std::string(got.begin(), got.end()), want);

  ASSERT_TRUE(svc_->QuillmoraExportJSON(".", json::Value(data)).has_value());
  EXPECT_EQ(dialog->calls.back().default_name, "quillmora-result.json");

  // An encoding failure comes after the dialog and writes nothing.
  json::Map bad;
  bad.emplace("x", std::numeric_limits<double>::quiet_NaN());
  dialog->answer = P("bad.json");
  EXPECT_EQ(ErrorOf(svc_->QuillmoraExportJSON("n", json::Value(bad))), "json: unsupported value: NaN");
  EXPECT_EQ(dialog->calls.size(), 3u);
  EXPECT_FALSE(fs::exists(P("bad.json")));

  dialog->answer = std::string();
  auto cancelled = svc_->QuillmoraExportJSON("n", json::Value(bad));
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(*cancelled, "");
  dialog->answer = kit::Fail("gone");
  EXPECT_EQ(ErrorOf(svc_->QuillmoraExportJSON("n", json::Value(data))), "gone");
  dialog->answer = P("missing/dir.json");
  EXPECT_EQ(ErrorOf(svc_->QuillmoraExportJSON("n", json::Value(data))),
            "open " + P("missing/dir.json") + ": no such file or directory");
}

// The operations take the document once: a new load while a save runs does
// not change what that save writes. Here: a save after a new load writes the
// new document, and the old one can still be written in full.
TEST_F(ExportTest, WriterWorksOnTheDocumentItWasGiven) {
  Load(Write("one.bin", Seq(100, 1)));
  DocumentPtr first = Doc();
  Load(Write("two.bin", Seq(50, 2)));
  ASSERT_TRUE(writeQuillmoraDocumentFile(P("first.bin"), *first).has_value());
  EXPECT_EQ(Read(P("first.bin")), Seq(100, 1));
  ASSERT_TRUE(svc_->QuillmoraSaveWorkingToPath(P("second.bin")).has_value());
  EXPECT_EQ(Read(P("second.bin")), Seq(50, 2));
}

// Edits go on while a save runs (the engine lock is not held for the
// writing): every saved byte is one the document held at some point.
TEST_F(ExportTest, SaveBesideConcurrentEdits) {
  Load(Write("zeros.bin", Bytes(4 * 65536, 0)));
  std::atomic<bool> stop{false};
  std::thread editor([&] {
    int64_t off = 0;
    while (!stop.load()) {
      (void)svc_->QuillmoraSetByte(off, "ff");
      off = (off + 4099) % (4 * 65536);
    }
  });
  for (int i = 0; i < 20; ++i) {
    const std::string out = P("s.bin");
    auto r = svc_->QuillmoraSaveWorkingToPath(out);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const Bytes got = Read(out);
    ASSERT_EQ(got.size(), 4u * 65536);
    for (uint8_t b : got) ASSERT_TRUE(b == 0 || b == 0xFF);
  }
  stop = true;
  editor.join();
}

}  // namespace
}  // namespace quillmora::api
