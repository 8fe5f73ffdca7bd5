// "diff" and "timestamps" through the real server: a machine binary against
// a copy patched with dd and extended with truncate, checked against
// `cmp -l`; the modification time in the header of a real gzip file.
#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/server_harness.h"
#include "quillmora/kit/json.h"
#include "quillmora/testkit/json.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

namespace fs = std::filesystem;
namespace json = kit::json;

using testkit::Get;
using testkit::Int;
using testkit::List;
using testkit::Q;
using testkit::Text;

constexpr const char* kBinary = "/usr/bin/ls";
// Has to equal the engine's own block size: FromCmp cuts its windows at multiples of this, and the
// first test compares it with the answer's "blockSize".
constexpr int64_t kBlock = 4096;

// The member names of a record, in the order they were sent.
std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> out;
  if (v.kind() != json::Value::Kind::Record) {
    ADD_FAILURE() << "not an object";
    return out;
  }
  for (const auto& [k, m] : v.as_record().members()) out.push_back(k);
  return out;
}

// The -1 returned after a failure lies outside the 0 to 1 of a similarity, so it cannot pass for a
// real one.
double Real(const json::Value& v) {
  if (v.kind() == json::Value::Kind::Number) return std::stod(v.as_number_text());
  ADD_FAILURE() << "not a number";
  return -1;
}

struct Region {
  int64_t offset, length;
  std::string kind;
  bool operator==(const Region&) const = default;
};
// Lets googletest print a mismatching region readably, as in "edit@4100+1".
std::ostream& operator<<(std::ostream& os, const Region& r) {
  return os << r.kind << "@" << r.offset << "+" << r.length;
}

struct Block {
  // Six neighbouring fields share one type and are filled by position, so the compiler would not
  // notice two of them swapped in Blocks or FromCmp.
  int64_t offset, length, changed, edit, add, remove;
  double similarity;
  // Compares similarity exactly, with no tolerance, so the expected value must come from the same
  // arithmetic as the engine's.
  bool operator==(const Block&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Block& b) {
  return os << "@" << b.offset << "+" << b.length << " c" << b.changed << " e" << b.edit << " a" << b.add
            << " r" << b.remove << " s" << b.similarity;
}

std::vector<Region> Regions(const json::Value& diff) {
  std::vector<Region> out;
  for (const json::Value& r : List(Get(diff, "regions"))) {
    out.push_back({Int(Get(r, "offset")), Int(Get(r, "length")), Text(Get(r, "kind"))});
  }
  return out;
}

std::vector<Block> Blocks(const json::Value& diff) {
  std::vector<Block> out;
  for (const json::Value& b : List(Get(diff, "blocks"))) {
    out.push_back({Int(Get(b, "offset")), Int(Get(b, "length")), Int(Get(b, "changedBytes")),
                   Int(Get(b, "editBytes")), Int(Get(b, "addBytes")), Int(Get(b, "removeBytes")),
                   Real(Get(b, "similarity"))});
  }
  return out;
}

// What `cmp -l a b` says, turned into the regions and blocks the diff must
// give: the listed (1-based) offsets in runs, then the tail that only the
// longer file holds.
struct CmpView {
  int64_t lines = 0;
  std::vector<Region> regions;
  std::vector<Block> blocks;
};

// The order of the arguments matters: `a` stands for the working document and `b` for the compare
// document, which decides whether the tail counts as removed or added. The view covers whole
// files, so it matches only a diff asked for without a range.
CmpView FromCmp(const std::string& a, const std::string& b) {
  CmpView v;
  std::vector<int64_t> offs;
  // When one file is shorter, cmp reports the early end on stderr; the tail is worked out from the
  // file sizes below instead.
  std::istringstream in(testkit::Run("cmp -l " + a + " " + b + " 2>/dev/null"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    int64_t off = 0;
    if (f >> off) offs.push_back(off - 1);
  }
  v.lines = static_cast<int64_t>(offs.size());
  for (int64_t o : offs) {
    // cmp lists offsets in ascending order, so only the last region can be adjacent. Offsets 5, 6,
    // 7 and 10 give 5+3 and 10+1.
    if (!v.regions.empty() && v.regions.back().offset + v.regions.back().length == o) {
      ++v.regions.back().length;
    } else {
      v.regions.push_back({o, 1, "edit"});
    }
  }
  const auto sa = static_cast<int64_t>(fs::file_size(a));
  const auto sb = static_cast<int64_t>(fs::file_size(b));
  const int64_t lo = std::min(sa, sb), hi = std::max(sa, sb);
  // The tail stays a region of its own even when an edit ends right before it, because its kind
  // differs. Sizes 8192 and 8194 give an "add" at 8192 of length 2.
  if (lo < hi) v.regions.push_back({lo, hi - lo, sa > sb ? "remove" : "add"});

  // Keyed by window start, so the blocks come out in ascending offset; a window that nothing
  // touches gets no entry and is not expected in the answer.
  std::map<int64_t, Block> blocks;
  auto touch = [&](int64_t o, int64_t n, int which) {
    // Integer division rounds down to the window's start: offset 4100 gives 4096.
    const int64_t w = o / kBlock * kBlock;
    // try_emplace leaves an existing block and its counts alone, so later touches add up. The last
    // window is cut at the longer file's end: with hi = 8194, the one at 8192 is 2 bytes long.
    Block& blk = blocks.try_emplace(w, Block{w, std::min(w + kBlock, hi) - w, 0, 0, 0, 0, 0}).first->second;
    blk.changed += n;
    (which == 0 ? blk.edit : which == 1 ? blk.add : blk.remove) += n;
  };
  for (int64_t o : offs) touch(o, 1, 0);
  // Splits the tail at window boundaries, since touch credits all its bytes to one window. From
  // 5000 to 13192 the pieces are 3192, 4096 and 904 bytes.
  for (int64_t o = lo; o < hi;) {
    const int64_t n = std::min(hi, (o / kBlock + 1) * kBlock) - o;
    touch(o, n, sa > sb ? 2 : 1);
    o += n;
  }
  for (auto& [w, blk] : blocks) {
    // The length is at least 1, as each touched offset lies below hi. A window wholly inside the
    // tail has every byte changed and scores 0.
    blk.similarity = 1.0 - static_cast<double>(blk.changed) / static_cast<double>(blk.length);
    v.blocks.push_back(blk);
  }
  return v;
}

class DiffToolsE2E : public testing::ServerTest {
 protected:
  DiffToolsE2E() : ServerTest("quillmora-diff-e2e") {}

  void Load(const std::string& path, bool compare) {
    const json::Value st = srv_.Result("QuillmoraLoadFile", "[" + Q(path) + "," + (compare ? "true" : "false") + "]");
    ASSERT_NE(st.kind(), json::Value::Kind::Null) << path;
  }
};

TEST_F(DiffToolsE2E, PatchedAndExtendedBinaryAgreesWithCmp) {
  ASSERT_TRUE(testkit::HaveTool("cmp"));
  const std::string a = tmp_.Path("a.bin");
  const std::string b = tmp_.Path("b.bin");
  fs::copy_file(kBinary, a);
  fs::copy_file(kBinary, b);
  const auto size = static_cast<int64_t>(fs::file_size(a));
  // Beyond 12288 bytes, each seek below starts inside the file; the largest fixed one is 8292.
  ASSERT_GT(size, 3 * kBlock);
  // Patches from another binary of the machine: one at the start, one over
  // a block boundary, a long one, single bytes; some of the copied bytes
  // happen to equal the ones they replace, which splits runs as cmp shows.
  const std::string dd = "dd status=none conv=notrunc bs=1 if=/usr/bin/cp of=" + b;
  // Each triple is seek in b, skip in the source and count, all in bytes because of bs=1.
  // conv=notrunc keeps what follows a patch. The second triple writes 4089 to 4108: 7 bytes in the
  // first block, 13 in the next.
  for (const auto& [seek, skip, count] : std::vector<std::array<int64_t, 3>>{
           {0, 100, 16}, {kBlock - 7, 5000, 20}, {2 * kBlock + 100, 9000, 5000}, {size - 300, 3, 1},
           {size - 50, 7, 1}, {size / 2, 400, 64}}) {
    ASSERT_NO_FATAL_FAILURE(testkit::Shell(dd + " seek=" + std::to_string(seek) + " skip=" + std::to_string(skip) +
                                           " count=" + std::to_string(count)));
  }
  // Grows b with zero bytes, making the tail that only one file holds.
  ASSERT_NO_FATAL_FAILURE(testkit::Shell("truncate -s +5000 " + b));
  ASSERT_EQ(static_cast<int64_t>(fs::file_size(b)), size + 5000);

  // Swapping the roles must leave the edits as they are and turn the added tail into a removed
  // one.
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "longer working document" : "longer compare document");
    const std::string& work = swapped ? b : a;
    const std::string& cmpf = swapped ? a : b;
    Load(work, false);
    Load(cmpf, true);
    const json::Value d = srv_.Tool("diff", "{}");
    const CmpView want = FromCmp(work, cmpf);
    // Guards against an empty pass: had cmp printed nothing, there would be no edits to compare.
    ASSERT_GT(want.lines, 1000);
    // Counts only differences within the common length; the tail has its own totals below.
    EXPECT_EQ(Int(Get(d, "editBytes")), want.lines);
    EXPECT_EQ(Regions(d), want.regions);
    EXPECT_EQ(Blocks(d), want.blocks);
    EXPECT_EQ(Int(Get(d, "regionCount")), static_cast<int64_t>(want.regions.size()));
    EXPECT_EQ(Int(Get(d, "blockCount")), static_cast<int64_t>(want.blocks.size()));
    EXPECT_EQ(Int(Get(d, "blockSize")), kBlock);
    EXPECT_EQ(Int(Get(d, "addBytes")), swapped ? 0 : 5000);
    EXPECT_EQ(Int(Get(d, "removeBytes")), swapped ? 5000 : 0);
    EXPECT_EQ(Int(Get(d, "aSize")), swapped ? size + 5000 : size);
    EXPECT_EQ(Int(Get(d, "bSize")), swapped ? size : size + 5000);
  }
}

TEST_F(DiffToolsE2E, ResultShapeRangeAndErrors) {
  std::string bytes(8192, 'a');
  const std::string a = tmp_.Write("a", bytes);
  bytes[4100] = 'b';
  const std::string b = tmp_.Write("b", bytes + "cc");
  Load(a, false);
  // Must come before the compare document is loaded, since that absence is what it checks.
  EXPECT_EQ(srv_.ToolError("diff", R"({"start":4000,"length":200})"), "open a compare file first");
  Load(b, true);

  const json::Value d = srv_.Tool("diff", R"({"start":4000,"length":200})");
  // Ascending byte order puts capitals before small letters, hence "aSize" before "addBytes" and
  // "blockSize" before "blocks".
  EXPECT_EQ(Keys(d), (std::vector<std::string>{"aSize", "addBytes", "bSize", "blockCount", "blockSize", "blocks",
                                                "editBytes", "regionCount", "regions", "removeBytes"}));
  EXPECT_EQ(Regions(d), (std::vector<Region>{{4100, 1, "edit"}}));
  // The range 4000 to 4200 cuts the block at 4096 down to 104 bytes, and similarity is taken over
  // that cut length. The unchanged part before 4096 yields no block.
  EXPECT_EQ(Blocks(d), (std::vector<Block>{{4096, 104, 1, 1, 0, 0, 1.0 - 1.0 / 104.0}}));
  EXPECT_EQ(Keys(List(Get(d, "regions"))[0]), (std::vector<std::string>{"kind", "length", "offset"}));
  EXPECT_EQ(Keys(List(Get(d, "blocks"))[0]),
            (std::vector<std::string>{"addBytes", "changedBytes", "editBytes", "length", "offset", "removeBytes",
                                      "similarity"}));

  // Whole documents: the added tail too. Past both ends: nothing.
  EXPECT_EQ(Regions(srv_.Tool("diff", "{}")), (std::vector<Region>{{4100, 1, "edit"}, {8192, 2, "add"}}));
  const json::Value past = srv_.Tool("diff", R"({"start":100000})");
  EXPECT_TRUE(List(Get(past, "regions")).empty());
  EXPECT_TRUE(List(Get(past, "blocks")).empty());
  EXPECT_EQ(Int(Get(past, "regionCount")), 0);
  EXPECT_EQ(srv_.ToolError("diff", R"({"start":-1})"), "range start out of bounds");
}

TEST_F(DiffToolsE2E, GzipHeaderTimeIsFound) {
  ASSERT_TRUE(testkit::HaveTool("gzip"));
  const std::string f = tmp_.Write("note.txt", std::string(3000, '\0') + "a note of some length\n");
  // touch has to run first: gzip copies the file's modification time into bytes 4 to 7 of its
  // header, little-endian, then replaces the file with the ".gz" one.
  ASSERT_NO_FATAL_FAILURE(testkit::Shell("touch -d @1000000000 " + f + " && gzip -9 " + f));
  Load(f + ".gz", false);
  const json::Value t = srv_.Tool("timestamps", "{}");
  EXPECT_EQ(Keys(t), (std::vector<std::string>{"counts", "hits"}));
  const json::Array& hits = List(Get(t, "hits"));
  // Looked up by offset rather than taken as the first hit, since other bytes of the file may also
  // read as dates; the count below is a minimum for the same reason.
  const auto at4 = std::find_if(hits.begin(), hits.end(), [](const json::Value& h) { return Int(Get(h, "offset")) == 4; });
  ASSERT_NE(at4, hits.end());
  EXPECT_EQ(Keys(*at4), (std::vector<std::string>{"iso", "kind", "length", "offset", "unix"}));
  EXPECT_EQ(Text(Get(*at4, "kind")), "unix_le");
  EXPECT_EQ(Int(Get(*at4, "unix")), 1000000000);
  EXPECT_EQ(Int(Get(*at4, "length")), 4);
  EXPECT_EQ(Text(Get(*at4, "iso")), "2001-09-09T01:46:40Z");
  EXPECT_GE(Int(Get(Get(t, "counts"), "unix_le")), 1);
}

TEST_F(DiffToolsE2E, TimestampsCapsCountsAndErrors) {
  std::string bytes;
  // The explicit length 4 is needed because the first byte is NUL, at which a plain C string would
  // end.
  for (int i = 0; i < 1500; ++i) bytes += std::string("\x00\xca\x9a\x3b", 4);  // 1000000000, little-endian
  Load(tmp_.Write("times.bin", bytes), false);
  // The tool's own default cap is 1000; 0 means the engine's 20000.
  EXPECT_EQ(List(Get(srv_.Tool("timestamps", "{}"), "hits")).size(), 1000u);
  const json::Value all = srv_.Tool("timestamps", R"({"max":0})");
  // One hit for each stored number, so readings that straddle two neighbours must not be reported.
  EXPECT_EQ(List(Get(all, "hits")).size(), 1500u);
  EXPECT_EQ(Keys(Get(all, "counts")), (std::vector<std::string>{"unix_le"}));
  EXPECT_EQ(Int(Get(Get(all, "counts"), "unix_le")), 1500);
  // A length of 0 is an empty range, unlike a missing length, which reads to the end; "counts" is
  // still sent, without members.
  const json::Value none = srv_.Tool("timestamps", R"({"length":0})");
  EXPECT_TRUE(List(Get(none, "hits")).empty());
  EXPECT_TRUE(Keys(Get(none, "counts")).empty());
  EXPECT_EQ(srv_.ToolError("timestamps", R"({"start":-4})"), "range start out of bounds");
}

}  // namespace
}  // namespace quillmora::api
