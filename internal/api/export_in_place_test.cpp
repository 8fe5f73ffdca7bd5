// Saves into a directory that refuses new files, as an ordinary user: the
// target is written in place, but nothing of it changes until the save can
// complete. Root may create files anywhere, so as root each case runs in a
// child process that has become "nobody" first.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "api/export.h"
#include "api/fake_dialog.h"
#include "quillmora/kit/json.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

namespace fs = std::filesystem;
using kit::Bytes;

Bytes Seq(size_t n, uint8_t salt = 0) { return testkit::Seq(n, salt, 7); }

std::string ErrorOf(const Result<std::string>& r) { return r ? std::string("<ok>") : r.error().message(); }

uid_t NobodyUid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : 65534;
}
gid_t NobodyGid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw != nullptr ? pw->pw_gid : 65534;
}

class InPlaceTest : public testkit::TempDirTest {
 protected:
  InPlaceTest() : TempDirTest("inplacetest") {}

  void SetUp() override {
    TempDirTest::SetUp();
    root_ = ::geteuid() == 0;
    // The ordinary user must reach the files.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    locked_ = dir_ + "/locked";
    ASSERT_EQ(::mkdir(locked_.c_str(), 0755), 0);
  }
  void TearDown() override {
    ::chmod(locked_.c_str(), 0755);
    TempDirTest::TearDown();
  }

  // A file the ordinary user owns and may write, in a directory it may not
  // add files to.
  std::string Target(const std::string& name, const Bytes& data, mode_t mode = 0640) {
    const std::string p = locked_ + "/" + name;
    EXPECT_EQ(tmp_.WriteMode("locked/" + name, data, mode), p);
    if (root_) {
      EXPECT_EQ(::chown(p.c_str(), NobodyUid(), NobodyGid()), 0);
    }
    return p;
  }
  std::string Doc(const std::string& name, const Bytes& data) { return tmp_.WriteMode(name, data, 0644); }

  // Runs body as an ordinary user with the directory locked; body's own
  // expectations decide the child's exit status.
  void AsOrdinaryUser(const std::function<void()>& body) {
    if (!root_) {
      ASSERT_EQ(::chmod(locked_.c_str(), 0555), 0);
    }
    const bool root = root_;
    EXPECT_EXIT(
        {
          if (root && (::setgroups(0, nullptr) != 0 || ::setgid(NobodyGid()) != 0 ||
                       ::setuid(NobodyUid()) != 0)) {
            ::_exit(90);
          }
          // Creating a file in the directory must really be refused.
          if (::open((locked_ + "/probe").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600) >= 0) ::_exit(91);
          // A death test's child reports nothing of its own: its failures
          // are gathered and written to standard error, which the parent
          // shows.
          ::testing::TestPartResultArray results;
          {
            ::testing::ScopedFakeTestPartResultReporter gather(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
            body();
          }
          bool failed = false;
          for (int i = 0; i < results.size(); ++i) {
            const auto& r = results.GetTestPartResult(i);
            if (!r.failed()) continue;
            failed = true;
            std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(),
                         r.message());
          }
          std::fflush(stderr);
          ::_exit(failed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    if (!root_) {
      ASSERT_EQ(::chmod(locked_.c_str(), 0755), 0);
    }
  }

  static Bytes Read(const std::string& p) { return testkit::ReadBytes(p); }
  std::vector<std::string> LockedNames() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(locked_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  bool root_ = false;
  std::string locked_;
};

DocumentPtr LoadInto(Service& svc, const std::string& path) {
  EXPECT_TRUE(svc.QuillmoraLoadFile(path, false).has_value());
  return quillmoraWorkingDocument(svc);
}

// Longer and shorter targets end up holding exactly the output, still the
// same file with its mode.
TEST_F(InPlaceTest, TargetIsOverwrittenAndCutToLength) {
  const Bytes data = Seq(3 * 65536 + 5);
  const std::string doc = Doc("doc.bin", data);
  const std::string longer = Target("longer.bin", Seq(300 * 1024, 3), 0604);
  const std::string shorter = Target("shorter.bin", Seq(10, 4));
  const std::string range = Target("range.bin", Seq(5000, 5));
  const std::string archive = Target("case.zip", Seq(600 * 1024, 6));
  const ino_t ino = testkit::StatOf(longer).st_ino;
  AsOrdinaryUser([&] {
    auto svc = NewQuillmoraService();
    auto d = LoadInto(*svc, doc);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->Set(70000, 0xEE).has_value());
    Bytes want = data;
    want[70000] = 0xEE;
    EXPECT_EQ(ErrorOf(svc->QuillmoraSaveWorkingToPath(longer)), "<ok>");
    EXPECT_EQ(Read(longer), want);
    EXPECT_EQ(ErrorOf(svc->QuillmoraSaveWorkingToPath(shorter)), "<ok>");
    EXPECT_EQ(Read(shorter), want);
    EXPECT_EQ(ErrorOf(svc->QuillmoraExportRangeToPath(range, 100, 50)), "<ok>");
    EXPECT_EQ(Read(range), Bytes(want.begin() + 100, want.begin() + 150));
    auto dialog = std::make_shared<testing::FakeDialog>();
    dialog->answer = archive;
    svc->SetContext(dialog);
    auto archived = quillmoraExportCase(*svc, *d);
    ASSERT_TRUE(archived.has_value()) << archived.error().message();
    EXPECT_EQ(archived->as_map().at("bytes").as_int(), static_cast<int64_t>(fs::file_size(archive)));
    EXPECT_LT(fs::file_size(archive), 600u * 1024);
    // The archive's end record closes the file: nothing of the old bytes
    // follows it.
    const Bytes zip = Read(archive);
    ASSERT_GE(zip.size(), 22u);
    EXPECT_EQ(Bytes(zip.end() - 22, zip.end() - 18), (Bytes{0x50, 0x4b, 0x05, 0x06}));
  });
  EXPECT_EQ(testkit::StatOf(longer).st_ino, ino);
  EXPECT_EQ(testkit::ModeOf(longer), 0604u);
  EXPECT_EQ(LockedNames(), (std::vector<std::string>{"case.zip", "longer.bin", "range.bin", "shorter.bin"}));
}

// A document that can no longer be read fails the save before the target
// is touched; it used to be left at 0 bytes.
TEST_F(InPlaceTest, UnreadableDocumentLeavesTheTargetAsItWas) {
  const std::string doc = Doc("doc.bin", Seq(200000));
  if (root_) {
    ASSERT_EQ(::chown(doc.c_str(), NobodyUid(), NobodyGid()), 0);
  }
  const std::string target = Target("target.bin", Seq(300 * 1024, 3));
  AsOrdinaryUser([&] {
    auto svc = NewQuillmoraService();
    auto d = LoadInto(*svc, doc);
    ASSERT_TRUE(d);
    // Made unreadable after the load, without changing the file's bytes.
    ASSERT_EQ(::chmod(doc.c_str(), 0), 0);
    EXPECT_EQ(ErrorOf(svc->QuillmoraSaveWorkingToPath(target)), "open " + doc + ": permission denied");
    EXPECT_EQ(ErrorOf(svc->QuillmoraExportRangeToPath(target, 0, 10)), "open " + doc + ": permission denied");
    // The case archive writes nothing before the first chunk of the
    // working copy is read either.
    auto dialog = std::make_shared<testing::FakeDialog>();
    dialog->answer = target;
    svc->SetContext(dialog);
    auto archived = quillmoraExportCase(*svc, *d);
    EXPECT_EQ(archived ? std::string("<ok>") : archived.error().message(), "open " + doc + ": permission denied");
    EXPECT_EQ(Read(target), Seq(300 * 1024, 3));
  });
  EXPECT_EQ(LockedNames(), std::vector<std::string>{"target.bin"});
}

// On a full disk the whole size is reserved before the first byte is
// overwritten, so the target keeps every byte; it used to hold the
// document's first bytes. Needs a small tmpfs, which only root may mount.
TEST_F(InPlaceTest, FullDiskLeavesTheTargetAsItWas) {
  if (!root_) GTEST_SKIP() << "only root can mount a small file system";
  const std::string mnt = tmp_.Path("small");
  fs::create_directory(mnt);
  if (std::system(("mount -t tmpfs -o size=1m tmpfs " + mnt + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  ASSERT_EQ(::chmod(mnt.c_str(), 0755), 0);
  const std::string target = mnt + "/target.bin";
  const Bytes old = Seq(300 * 1024, 2);
  EXPECT_EQ(tmp_.WriteMode("small/target.bin", old, 0644), target);
  EXPECT_EQ(::chown(target.c_str(), NobodyUid(), NobodyGid()), 0);
  // Leaves about 200 KiB free.
  tmp_.WriteMode("small/filler.bin", Bytes(500 * 1024, 1), 0644);
  const std::string doc = Doc("doc.bin", Seq(900000));
  AsOrdinaryUser([&] {
    auto svc = NewQuillmoraService();
    ASSERT_TRUE(LoadInto(*svc, doc));
    EXPECT_EQ(ErrorOf(svc->QuillmoraSaveWorkingToPath(target)), "write " + target + ": no space left on device");
    EXPECT_EQ(ErrorOf(svc->QuillmoraExportRangeToPath(target, 1, 899000)),
              "write " + target + ": no space left on device");
  });
  const Bytes after = Read(target);
  const auto size = fs::file_size(target);
  EXPECT_EQ(std::system(("umount " + mnt).c_str()), 0);
  EXPECT_EQ(size, old.size());
  EXPECT_EQ(after, old);
}

// The document's own file is never written in place: without a directory
// to put the new file in, its save fails and the file stays whole.
TEST_F(InPlaceTest, OwnFileIsNotWrittenInPlace) {
  const Bytes data = Seq(1000);
  const std::string own = Target("own.bin", data);
  AsOrdinaryUser([&] {
    auto svc = NewQuillmoraService();
    auto d = LoadInto(*svc, own);
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->Set(0, 0xEE).has_value());
    EXPECT_EQ(ErrorOf(svc->QuillmoraSaveWorkingToPath(own)), "open " + own + ": permission denied");
    EXPECT_EQ(Read(own), data);
  });
}

// The other save paths as an ordinary user, in a directory it may write:
// another file of the same size put in the document's place is refused,
// and a new target whose save fails is never made.
TEST_F(InPlaceTest, OtherSavePathsAsAnOrdinaryUser) {
  const std::string own_dir = tmp_.Path("mine");
  ASSERT_EQ(::mkdir(own_dir.c_str(), 0755), 0);
  if (root_) {
    ASSERT_EQ(::chown(own_dir.c_str(), NobodyUid(), NobodyGid()), 0);
  }
  AsOrdinaryUser([&] {
    const std::string doc = own_dir + "/doc.bin";
    const std::string other = own_dir + "/other.bin";
    ASSERT_EQ(tmp_.WriteMode("mine/doc.bin", Seq(200000), 0644), doc);
    auto svc = NewQuillmoraService();
    ASSERT_TRUE(LoadInto(*svc, doc));
    ASSERT_EQ(tmp_.WriteMode("mine/other.bin", Seq(200000, 9), 0644), other);
    ASSERT_EQ(::rename(other.c_str(), doc.c_str()), 0);
    EXPECT_EQ(ErrorOf(svc->QuillmoraSaveWorkingToPath(own_dir + "/out.bin")),
              "document file changed on disk: " + doc + " is a different file");
    ASSERT_TRUE(LoadInto(*svc, doc));
    // Writes past 100,000 bytes fail (this child only).
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ign, nullptr), 0);
    struct rlimit lim {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &lim), 0);
    lim.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    EXPECT_EQ(ErrorOf(svc->QuillmoraSaveWorkingToPath(own_dir + "/out.bin")),
              "write " + own_dir + "/out.bin: file too large");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(own_dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"doc.bin"});
  });
}

}  // namespace
}  // namespace quillmora::api
