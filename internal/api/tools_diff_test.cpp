// The "diff" and "timestamps" replies, written record by record, are byte
// for byte the encoding of the value tree of the same answer; the list
// ceiling fails either tool with its error.
#include <gtest/gtest.h>

#include <string>

#include "api/tools.h"
#include "quillmora/analysis/diff.h"
#include "quillmora/analysis/timestamps.h"
#include "quillmora/kit/json.h"
#include "quillmora/kit/json_writer.h"
#include "quillmora/kit/limits.h"
#include "quillmora/testkit/json.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

using testkit::Params;

class DiffToolsTest : public testkit::TempDirTest {
 protected:
  DiffToolsTest() : TempDirTest("quillmora-diff-tools") {}
  void TearDown() override { kit::SetMaxListItemsForTest(0); }

  void Load(std::string_view data, bool compare) {
    auto r = svc_->QuillmoraLoadFile(tmp_.Write(compare ? "b.bin" : "a.bin", data), compare);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // The reply as the bridge writes it, or "error: <text>".
  std::string Written(const std::string& tool, std::string_view params) {
    auto r = svc_->QuillmoraRunToolReply(tool, Params(params));
    if (!r) return "error: " + r.error().message();
    std::string out;
    json::Writer w(out);
    r->Write(w);
    EXPECT_TRUE(w.ok()) << w.error().message();
    return out;
  }
  const document::Document& Doc(bool compare) {
    auto& st = quillmoraEngine(svc_.get());
    return compare ? *st.cmp : *st.doc;
  }

  std::shared_ptr<Service> svc_ = NewQuillmoraService();
};

// The answers built as value trees from the engines' records.
json::Value DiffTree(const analysis::DiffResult& d) {
  json::Array regions, blocks;
  for (const auto& r : d.Regions) {
    regions.push_back(json::Map{{"offset", r.Offset}, {"length", r.Length}, {"kind", analysis::DiffKindName(r.Kind)}});
  }
  for (const auto& b : d.Blocks) {
    blocks.push_back(json::Map{{"offset", b.Offset},
                               {"length", b.Length},
                               {"changedBytes", b.ChangedBytes},
                               {"editBytes", b.EditBytes},
                               {"addBytes", b.AddBytes},
                               {"removeBytes", b.RemoveBytes},
                               {"similarity", b.Similarity}});
  }
  return json::Map{{"regions", std::move(regions)}, {"regionCount", static_cast<int64_t>(d.Regions.size())},
                   {"blocks", std::move(blocks)},   {"blockCount", static_cast<int64_t>(d.Blocks.size())},
                   {"blockSize", d.BlockSize},      {"editBytes", d.EditBytes},
                   {"addBytes", d.AddBytes},        {"removeBytes", d.RemoveBytes},
                   {"aSize", d.ASize},              {"bSize", d.BSize}};
}

json::Value TimestampsTree(const analysis::TimestampScan& s) {
  json::Array hits;
  for (const auto& h : s.Hits) {
    hits.push_back(json::Map{{"kind", analysis::TimestampKindName(h.Kind)},
                             {"offset", h.Offset},
                             {"length", int64_t{h.Length}},
                             {"iso", analysis::TimestampISO(h.Unix)},
                             {"unix", h.Unix}});
  }
  json::Map counts;
  for (size_t k = 0; k < analysis::kTimestampKinds; ++k) {
    if (s.Counts[k] > 0) counts.emplace(analysis::TimestampKindName(static_cast<analysis::TimestampKind>(k)), s.Counts[k]);
  }
  return json::Map{{"hits", std::move(hits)}, {"counts", std::move(counts)}};
}

TEST_F(DiffToolsTest, WrittenRepliesEqualTheValueTrees) {
  // Edits, a block with a similarity that needs every digit, an added tail.
  std::string a(9000, 'a');
  std::string b = a;
  for (int i : {5, 6, 7, 4095, 4096, 4097, 7000}) b[static_cast<size_t>(i)] = 'b';
  Load(a, false);
  Load(b + "tail", true);
  for (const char* params : {"{}", R"({"start":4000,"length":200})", R"({"start":50000})"}) {
    SCOPED_TRACE(params);
    auto p = Params(params);
    auto d = analysis::Diff(Doc(false), Doc(true), int64Param(p, "start", 0), int64Param(p, "length", -1));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(Written("diff", params), testkit::Enc(DiffTree(*d)));
  }

  std::string t(16, '\0');
  t += std::string("\x00\xca\x9a\x3b", 4) + std::string("\x3b\x9a\xca\x00", 4) +
       std::string("\x00\x00\x00\x00\xc0\xd5\xe1\x40", 8) + std::string("\x00\xc0\x4c\xed\x14\xec\x2c\x00", 8);
  Load(t, false);
  for (const char* params : {"{}", R"({"length":0})", R"({"max":2})"}) {
    SCOPED_TRACE(params);
    auto p = Params(params);
    auto s = analysis::ScanTimestamps(Doc(false), 0, int64Param(p, "length", -1), intParam(p, "max", 1000));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(Written("timestamps", params), testkit::Enc(TimestampsTree(*s)));
  }
  EXPECT_EQ(Written("timestamps", R"({"length":0})"), R"({"counts":{},"hits":[]})");
}

TEST_F(DiffToolsTest, TheListCeilingFailsTheCall) {
  // The error names the ceiling in force, and what the tool takes: "diff"
  // only a range.
  auto too_many = [] { return "error: " + kit::TooManyItems().message(); };
  auto too_many_diff = [] { return "error: " + kit::TooManyItems("narrow the range").message(); };
  // Four edit regions, then four blocks of one region each.
  Load("abcdefgh", false);
  Load("aXcXeXgX", true);
  kit::SetMaxListItemsForTest(3);
  EXPECT_EQ(Written("diff", "{}"), too_many_diff());
  kit::SetMaxListItemsForTest(4);
  EXPECT_NE(Written("diff", "{}"), too_many_diff());
  std::string a(4 * 4096, 'a');
  std::string b = a;
  for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i * 4096 + 100)] = 'b';
  b.resize(b.size() - 1);  // and a fifth region over the last block
  Load(a, false);
  Load(b, true);
  kit::SetMaxListItemsForTest(5);
  EXPECT_NE(Written("diff", "{}"), too_many_diff());
  // One region over many blocks.
  Load(std::string(5 * 4096, 'a'), false);
  Load("", true);
  kit::SetMaxListItemsForTest(4);
  EXPECT_EQ(Written("diff", "{}"), too_many_diff());

  // Timestamps: a max past the ceiling fails once the list is full; up to
  // it the cap decides.
  std::string t;
  for (int i = 0; i < 10; ++i) t += std::string("\x00\xca\x9a\x3b", 4);
  Load(t, false);
  kit::SetMaxListItemsForTest(5);
  EXPECT_EQ(Written("timestamps", R"({"max":6})"), too_many());
  EXPECT_NE(Written("timestamps", R"({"max":5})"), too_many());
  kit::SetMaxListItemsForTest(10);
  EXPECT_NE(Written("timestamps", R"({"max":0})"), too_many());
}

}  // namespace
}  // namespace quillmora::api
