// The search tools through the real server on an ELF binary of this machine:
// "search" in its text, hex and regex modes and "multi-search" against
// `grep -obUa`, "strings" against `strings -a -t d` (and -e l / -e b on the
// binary with UTF-16 text made by iconv appended).
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/quillmora.h"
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

constexpr const char* kBinary = "/usr/bin/ls";

using testkit::Get;
using testkit::Int;
using testkit::List;
using testkit::Q;
using testkit::Text;

// grep exits 1 when nothing matches: the output alone is compared.
std::string Sh(const std::string& cmd) { return testkit::Run(cmd); }

using Hits = std::vector<std::pair<int64_t, int64_t>>;  // (offset, length)
using Strings = std::vector<std::pair<int64_t, std::string>>;  // (offset, value)

// (offset, length) of each line of `grep -obUa <args>`.
Hits Grep(const std::string& args, const std::string& path) {
  return testkit::GrepHits(args, path);
}

// (offset, value) of each line of `strings -a -t d <args>`: the offset
// right-aligned in seven columns, one blank, the string.
Strings StringsOf(const std::string& args, const std::string& path) {
  Strings out;
  std::istringstream lines(Sh("LC_ALL=C strings -a -t d " + args + " " + path));
  for (std::string line; std::getline(lines, line);) {
    const size_t i = line.find_first_not_of(' ');
    const size_t sp = i == std::string::npos ? i : line.find(' ', i);
    if (sp == std::string::npos) continue;
    out.emplace_back(std::stoll(line.substr(i, sp - i)), line.substr(sp + 1));
  }
  return out;
}

class SearchToolsE2E : public testing::ServerTest {
 protected:
  SearchToolsE2E() : ServerTest("quillmora-search-e2e") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServerTest::SetUp());
    elf_ = tmp_.Path("ls");
    fs::copy_file(kBinary, elf_);
    bytes_ = testkit::ReadFile(elf_);
    ASSERT_GT(bytes_.size(), 10000u);
  }
  void Load(const std::string& path) {
    const json::Value st = srv_.LoadFile(path);
    ASSERT_NE(st.kind(), json::Value::Kind::Null);
  }
  json::Value Tool(const std::string& tool, const std::string& params) { return srv_.Tool(tool, params); }
  std::string ToolError(const std::string& tool, const std::string& params) { return srv_.ToolError(tool, params); }
  // The hit maps as (offset, length), each checked to carry exactly the
  // three keys and the sample of the file's bytes at its offset.
  Hits HitsOf(const json::Value& list) {
    Hits out;
    for (const auto& h : List(list)) {
      const int64_t off = Int(Get(h, "offset")), len = Int(Get(h, "length"));
      EXPECT_EQ(Text(Get(h, "sample")),
                kit::HexEncode(kit::AsBytes(std::string_view(bytes_).substr(static_cast<size_t>(off),
                                                                            static_cast<size_t>(std::min<int64_t>(len, 32))))));
      out.emplace_back(off, len);
    }
    return out;
  }
  Hits Search(const std::string& mode, const std::string& query) {
    const json::Value r = Tool("search", R"({"mode":)" + Q(mode) + R"(,"query":)" + Q(query) + R"(,"max":100000})");
    for (const auto& h : List(Get(r, "hits"))) EXPECT_EQ(h.as_record().size(), 3u);
    return HitsOf(Get(r, "hits"));
  }

  std::string elf_, bytes_;
};

TEST_F(SearchToolsE2E, SearchModesMatchGrep) {
  Load(elf_);
  // grep's -o matches never overlap, while the byte search reports every
  // occurrence; for needles that overlap themselves grep is asked for the
  // first byte of each occurrence with a look-ahead (`grep` column), and the
  // lengths are the needle's.
  struct Case {
    const char* mode;
    std::string query;
    std::string grep;
    int64_t overlap_len;  // 0: grep's own lengths
  } cases[] = {
      {"text", "GLIBC_", "-F 'GLIBC_'", 0},
      {"text", "--", "-P -e '-(?=-)'", 2},
      {"hex", "7f 45 4c 46", "-P '\\x7fELF'", 0},
      {"hex", "00000000 01", "-P '\\x00\\x00\\x00\\x00\\x01'", 0},
      {"hex", "FF FF FF FF", "-P '\\xff(?=\\xff{3})'", 4},
      {"hex", "00 00", "-P '\\x00(?=\\x00)'", 2},
      {"regex", "GLIBC_[0-9.]+", "-P 'GLIBC_[0-9.]+'", 0},
      {"regex", "[a-z]{8,}", "-P '[a-z]{8,}'", 0},
      {"regex", "\\b[A-Z][a-z]+ing\\b", "-P '\\b[A-Z][a-z]+ing\\b'", 0},
      {"regex", "%[-0-9.]*[sdlu]", "-P '%[-0-9.]*[sdlu]'", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.query);
    const Hits got = Search(c.mode, c.query);
    Hits want = Grep(c.grep, elf_);
    ASSERT_FALSE(want.empty());
    if (c.overlap_len > 0) {
      for (auto& h : want) h.second = c.overlap_len;
    }
    EXPECT_EQ(got, want);
  }
  // A query sent as a number is searched as its text form.
  const json::Value r = Tool("search", R"({"query":4096,"max":100000})");
  EXPECT_EQ(HitsOf(Get(r, "hits")), Grep("-F 4096", elf_));
}

TEST_F(SearchToolsE2E, SearchRangeCapAndErrors) {
  Load(elf_);
  const Hits all = Grep("-F 'GLIBC_'", elf_);
  ASSERT_GT(all.size(), 6u);
  // A range from the third hit on, cut by max.
  const int64_t from = all[2].first;
  json::Value r = Tool("search", R"({"query":"GLIBC_","start":)" + std::to_string(from) + R"(,"max":"3"})");
  EXPECT_EQ(HitsOf(Get(r, "hits")), Hits(all.begin() + 2, all.begin() + 5));
  // The hit must lie wholly inside the range.
  r = Tool("search", R"({"query":"GLIBC_","start":)" + std::to_string(from) + R"(,"length":5})");
  EXPECT_TRUE(List(Get(r, "hits")).empty());

  EXPECT_EQ(ToolError("search", R"({"mode":"hex","query":"de-ad"})"), "encoding/hex: invalid byte: U+002D '-'");
  EXPECT_EQ(ToolError("search", R"({"mode":"regex","query":"(","length":0})"), "missing ): (");
  EXPECT_EQ(ToolError("search", R"({"mode":"regex","query":"a\\Cb"})"), "invalid escape sequence: \\C");
  EXPECT_EQ(ToolError("search", R"({"query":""})"), "empty needle");
  EXPECT_EQ(ToolError("search", R"({"query":"ELF","start":-1})"), "range start out of bounds");
  // A range whose second 1 MiB chunk would start past the end fails.
  EXPECT_EQ(ToolError("search", R"({"query":"ELF","length":3000000})"), "range start out of bounds");
  EXPECT_EQ(ToolError("strings", R"({"length":3000000})"), "range start out of bounds");
  EXPECT_EQ(ToolError("multi-search", R"({"spec":"text ELF","length":3000000})"),
            "query 1: range start out of bounds");
}

TEST_F(SearchToolsE2E, StringsMatchStrings) {
  // The binary, then UTF-16LE lines at an even offset and UTF-16BE lines at
  // an odd one, both made by iconv.
  const std::string wide = dir_ + "/wide";
  const std::string lines = "'Hello World\\nKERNEL32.DLL\\nabc\\nSettings 1.2\\nMicrosoft Corporation\\n'";
  Sh("cat " + elf_ + " > " + wide + " && printf " + lines + " | iconv -f ASCII -t UTF-16LE >> " + wide +
     " && printf '\\001' >> " + wide + " && printf " + lines + " | iconv -f ASCII -t UTF-16BE >> " + wide);
  ASSERT_GT(fs::file_size(wide), bytes_.size() + 100);
  Load(wide);

  // The tool scans single bytes, then UTF-16LE and UTF-16BE at even
  // distances from start; strings reads both alignments, so the items from
  // start 0 and from start 1 together make its list.
  auto items = [&](int64_t start) {
    return List(Get(Tool("strings", R"({"max":1000000,"start":)" + std::to_string(start) + "}"), "items"));
  };
  const json::Array even = items(0), odd = items(1);
  auto of = [](const json::Array& list, const std::string& enc) {
    Strings out;
    for (const auto& it : list) {
      EXPECT_EQ(it.as_record().size(), 4u);
      if (Text(Get(it, "encoding")) != enc) continue;
      const std::string v = Text(Get(it, "value"));
      EXPECT_EQ(Int(Get(it, "length")), static_cast<int64_t>(v.size()) * (enc == "ascii" ? 1 : 2));
      out.emplace_back(Int(Get(it, "offset")), v);
    }
    return out;
  };
  // Items come in the fixed order of the scans (ascii, utf16le, utf16be),
  // each scan's in ascending offsets.
  for (const json::Array* list : {&even, &odd}) {
    std::vector<std::pair<int, int64_t>> keys;
    for (const auto& it : *list) {
      const std::string e = Text(Get(it, "encoding"));
      keys.emplace_back(e == "ascii" ? 0 : e == "utf16le" ? 1 : 2, Int(Get(it, "offset")));
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  }
  const Strings ascii = of(even, "ascii");
  EXPECT_GT(ascii.size(), 1000u);
  EXPECT_EQ(ascii, StringsOf("", wide));
  for (const auto& [enc, flag] : {std::pair<std::string, std::string>{"utf16le", "-e l"}, {"utf16be", "-e b"}}) {
    SCOPED_TRACE(enc);
    Strings got = of(even, enc);
    const Strings more = of(odd, enc);
    got.insert(got.end(), more.begin(), more.end());
    std::sort(got.begin(), got.end());
    const Strings want = StringsOf(flag, wide);
    // Four texts ("abc" is too short) in each iconv block: UTF-16LE text
    // after a zero byte also reads as UTF-16BE one byte earlier, and the
    // other way round.
    EXPECT_EQ(want.size(), 8u);
    EXPECT_EQ(got, want);
  }

  // The default cap of 5000 and the minimum length, read from texts.
  const json::Array longer = List(Get(Tool("strings", R"({"min":"12"})"), "items"));
  EXPECT_EQ(of(longer, "ascii"), StringsOf("-n 12", wide));
}

TEST_F(SearchToolsE2E, MultiSearchMatchesGrep) {
  Load(elf_);
  const std::string spec =
      "text GLIBC_\n"
      "# a comment line\n"
      " ;; \n"
      "HEX 7f:45:4c:46 ; regex [a-z]{10,}\n"
      "text no such text anywhere\n";
  const json::Value r = Tool("multi-search", R"({"max":100000,"spec":)" + Q(spec) + "}");
  struct Want {
    std::string mode, query;
    Hits hits;
  } want[] = {
      {"text", "GLIBC_", Grep("-F 'GLIBC_'", elf_)},
      {"hex", "7f:45:4c:46", Grep("-P '\\x7fELF'", elf_)},
      {"regex", "[a-z]{10,}", Grep("-P '[a-z]{10,}'", elf_)},
      {"text", "no such text anywhere", {}},
  };
  const json::Array& queries = List(Get(r, "queries"));
  ASSERT_EQ(queries.size(), 4u);
  Hits all_want;
  std::vector<std::string> names;
  for (size_t q = 0; q < 4; ++q) {
    SCOPED_TRACE(want[q].query);
    EXPECT_EQ(Text(Get(queries[q], "mode")), want[q].mode);
    EXPECT_EQ(Text(Get(queries[q], "query")), want[q].query);
    EXPECT_EQ(Int(Get(queries[q], "count")), static_cast<int64_t>(want[q].hits.size()));
    EXPECT_EQ(HitsOf(Get(queries[q], "hits")), want[q].hits);
    for (const auto& h : List(Get(queries[q], "hits"))) {
      EXPECT_EQ(Text(Get(h, "name")), want[q].mode + ":" + want[q].query);
      EXPECT_EQ(Text(Get(h, "mode")), want[q].mode);
      EXPECT_EQ(Text(Get(h, "query")), want[q].query);
    }
    all_want.insert(all_want.end(), want[q].hits.begin(), want[q].hits.end());
    for (size_t k = 0; k < want[q].hits.size(); ++k) names.push_back(want[q].mode + ":" + want[q].query);
  }
  EXPECT_FALSE(want[0].hits.empty());
  EXPECT_FALSE(want[2].hits.empty());
  // "all": every query's hits, query by query.
  EXPECT_EQ(HitsOf(Get(r, "all")), all_want);
  std::vector<std::string> got_names;
  for (const auto& h : List(Get(r, "all"))) got_names.push_back(Text(Get(h, "name")));
  EXPECT_EQ(got_names, names);
  EXPECT_EQ(Int(Get(r, "total")), static_cast<int64_t>(all_want.size()));

  // The cap applies to each query on its own.
  const json::Value capped = Tool("multi-search", R"({"max":2,"spec":"text GLIBC_;hex 7f454c46"})");
  EXPECT_EQ(Int(Get(capped, "total")), 2 + std::min<int64_t>(2, static_cast<int64_t>(want[1].hits.size())));

  EXPECT_EQ(ToolError("multi-search", R"({"spec":"find x"})"), "unknown multi-search mode \"find\"");
  EXPECT_EQ(ToolError("multi-search", R"({"spec":"text"})"), "multi-search lines require: text|hex|regex <query>");
  EXPECT_EQ(ToolError("multi-search", R"({"spec":"# nothing"})"), "no multi-search queries");
  EXPECT_EQ(ToolError("multi-search", R"({"spec":"text a\nhex 0x41 0x42"})"),
            "query 2: encoding/hex: invalid byte: U+0078 'x'");
}

// A long reply is streamed from the records as it is written: the length
// announced up front is the length sent, and the bytes are those of the
// same call's value tree in process.
TEST_F(SearchToolsE2E, LongRepliesAreStreamedWithTheirExactLength) {
  Load(elf_);
  auto svc = NewQuillmoraService();
  ASSERT_TRUE(svc->QuillmoraLoadFile(elf_, false).has_value());
  for (const auto& [tool, params] : std::vector<std::pair<std::string, std::string>>{
           {"strings", R"({"min":3,"max":100000})"},
           {"search", R"({"mode":"regex","query":"[a-z]{2,}","max":100000})"},
           {"hex", R"({"bytes":8192,"width":4})"}}) {
    auto want = svc->QuillmoraRunTool(tool, testkit::Params(params));
    ASSERT_TRUE(want.has_value()) << tool;
    const std::string body = R"({"method":"QuillmoraRunTool","args":[)" + Q(tool) + "," + params + "]}";
    const testing::HttpReply r = srv_.Request("POST", "/rpc", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << tool;
    EXPECT_GT(r.body.size(), size_t{64 * 1024}) << tool;
    EXPECT_EQ(r.body, "{\"result\":" + testkit::Enc(*want) + "}\n") << tool;
  }
}

}  // namespace
}  // namespace quillmora::api
