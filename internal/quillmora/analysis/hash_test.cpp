/*
 * Checks range digests against fixed values, against the system's own tools, and for the error
 * that a failed read or a cancelled context must give. Documents come from temporary files and go
 * through Hashes or HashesContext, and successful results are compared as whole Digests, so one
 * wrong field fails the case. Size picks the path under test: the fixed-value inputs fit in one 2
 * MiB batch and are digested on the calling thread, while the generated 5 MiB file needs the
 * worker threads.
 */
#include "quillmora/analysis/hash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <ostream>
#include <string>
#include <thread>

#include "quillmora/analysis/test_support.h"
#include "quillmora/kit/text.h"

namespace quillmora::analysis {

// gtest prints failures through this (found beside the type).
void PrintTo(const Digests& d, std::ostream* os) {
  *os << d.Length << " " << d.CRC32 << " " << d.MD5 << " " << d.SHA1 << " " << d.SHA256 << " " << d.SHA512;
}

namespace {

using testing::HaveTool;
using testing::Run;
using testing::TempFiles;

// With start 3, a length of kMax - 1 puts start + length past the int64_t range, so plain addition
// cannot find the end.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

const Digests kEmpty = {
    0,
    "00000000",
    "d41d8cd98f00b204e9800998ecf8427e",
    "da39a3ee5e6b4b0d3255bfef95601890afd80709",
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e",
};
const Digests kABC = {
    3,
    "352441c2",
    "900150983cd24fb0d6963f7d28e17f72",
    "a9993e364706816aba3e25717850c26c9cd0d89d",
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
};
// A million "a": sixteen chunks of the document walk.
const Digests kMillionA = {
    1000000,
    "dc25bfbc",
    "7707d6ae4e027c70eea2a935c2296f21",
    "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
    "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b",
};

// On an error this records the failure and returns empty Digests instead of dereferencing the
// result. Its strings are empty, so it cannot equal a real expectation such as kEmpty, whose CRC
// is "00000000".
Digests Must(const kit::Result<Digests>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : Digests{};
}

TEST(Hashes, KnownVectorsAndRangeRules) {
  TempFiles tmp;
  auto empty = tmp.Doc("");
  auto abc = tmp.Doc("abc");
  auto padded = tmp.Doc("xyzabc");
  auto million = tmp.Doc(std::string(1000000, 'a'));
  struct Case {
    const char* name;
    const document::DocumentPtr& doc;
    int64_t start, length;
    const Digests& want;
  };
  const Case cases[] = {
      {"empty document", empty, 0, -1, kEmpty},
      {"abc", abc, 0, -1, kABC},
      {"abc inside a document", padded, 3, 3, kABC},
      {"negative start counts as 0", abc, -7, -1, kABC},
      {"length cut at the end", padded, 3, 100, kABC},
      {"huge length saturates", padded, 3, kMax - 1, kABC},
      {"length to the end saturates from a negative start", abc, std::numeric_limits<int64_t>::min(), -1, kABC},
      {"start at the end", abc, 3, -1, kEmpty},
      {"start past the end, negative length", abc, 10, -1, kEmpty},
      {"start past the end, positive length", abc, 10, 5, kEmpty},
      {"zero length", abc, 0, 0, kEmpty},
      {"many chunks", million, 0, -1, kMillionA},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.doc, nullptr);
    EXPECT_EQ(Must(Hashes(*c.doc, c.start, c.length)), c.want) << c.name;
  }
}

// The digests and CRC of a file by the peers: coreutils for the digests,
// Python's zlib for the CRC.
Digests PeerDigests(const std::string& path) {
  // The sum tools print the digest, a blank and the file name; only the part before the blank is
  // kept.
  auto first = [](const std::string& out) { return out.substr(0, out.find(' ')); };
  Digests d;
  // Reading through stdin keeps the file name out of wc's output.
  d.Length = std::stoll(Run("wc -c <" + path));
  d.CRC32 = std::string(kit::TrimSpace(Run(
      "python3 -c 'import sys,zlib; print(\"%08x\" % zlib.crc32(open(sys.argv[1],\"rb\").read()))' " + path)));
  d.MD5 = first(Run("md5sum " + path));
  d.SHA1 = first(Run("sha1sum " + path));
  d.SHA256 = first(Run("sha256sum " + path));
  d.SHA512 = first(Run("sha512sum " + path));
  return d;
}

TEST(Hashes, MatchCoreutilsOnRealFiles) {
  for (const char* tool : {"md5sum", "sha1sum", "sha256sum", "sha512sum", "python3"}) {
    if (!HaveTool(tool)) GTEST_SKIP() << tool << " missing";
  }
  TempFiles tmp;
  // A binary of this machine (several batches of the worker threads), and a
  // made file whose length is no multiple of any read size.
  std::string bash = testkit::ReadFile("/bin/bash");
  ASSERT_GT(bash.size(), 1u << 20);
  std::string made;
  // The numbers keep growing (0, 7919, 15838), so the text does not repeat from batch to batch and
  // a batch digested twice or out of order would change the result. The length gives two full
  // batches and a shorter third, which is published after the walk.
  for (int64_t i = 0; made.size() < (5u << 20) + 12345; ++i) made += std::to_string(i * 7919) + ",";
  for (const std::string& bytes : {bash, made}) {
    const std::string path = tmp.Write("real" + std::to_string(bytes.size()), bytes);
    auto doc = document::Document::Open(path);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(Must(Hashes(**doc, 0, -1)), PeerDigests(path)) << path;
    // A range in the middle, against the same tools on its bytes alone.
    const int64_t start = 70001;
    // This drops 70001 bytes at each end. Both inputs are over 1 MiB, so the length stays
    // positive; a negative one would mean "to the end".
    const int64_t length = static_cast<int64_t>(bytes.size()) - 2 * start;
    const std::string part = tmp.Write("part", bytes.substr(static_cast<size_t>(start), static_cast<size_t>(length)));
    EXPECT_EQ(Must(Hashes(**doc, start, length)), PeerDigests(part)) << path;
  }
}

TEST(Hashes, SeeTheWorkingBytes) {
  TempFiles tmp;
  auto doc = tmp.Doc("xbc");
  // Nothing is saved between the edit and the digest, so the result must reflect the edited byte.
  ASSERT_TRUE(doc->Set(0, 'a').has_value());
  EXPECT_EQ(Must(Hashes(*doc, 0, -1)), kABC);
}

TEST(Hashes, ReadFailureIsTheAnswer) {
  TempFiles tmp;
  const std::string path = tmp.Write("gone", std::string(3u << 20, 'x'));
  auto doc = document::Document::Open(path);
  ASSERT_TRUE(doc.has_value());
  // The file goes away only after a successful open, so the error has to come from the walk's
  // reads and pass through Hashes unchanged.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto r = Hashes(**doc, 0, -1);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("no such file"), std::string::npos) << r.error().message();
}

// A client that leaves frees the engine at the next chunk: a context
// cancelled before the walk reads nothing, and one cancelled while a large
// sparse range is digested stops it instead of the digests.
TEST(Hashes, CancelledContextStopsAtTheNextChunk) {
  TempFiles tmp;
  const std::string path = tmp.Write("sparse", "");
  ASSERT_EQ(::truncate(path.c_str(), int64_t{4} << 30), 0);
  auto doc = document::Document::Open(path);
  ASSERT_TRUE(doc.has_value());
  {
    Context ctx;
    ctx.Cancel();
    auto r = HashesContext(ctx, **doc, 0, -1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "context canceled");
  }
  Context ctx;
  // The cancel races with the walk on purpose. Landing before the first chunk or between later
  // ones gives the same error, and 4 GiB leaves ample time for it to land before the last.
  std::thread cancel([&ctx] { ctx.Cancel(); });
  auto r = HashesContext(ctx, **doc, 0, -1);
  // Join before the assertions: a failed ASSERT returns at once, and destroying a joinable
  // std::thread ends the process.
  cancel.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "context canceled");
}

}  // namespace
}  // namespace quillmora::analysis
