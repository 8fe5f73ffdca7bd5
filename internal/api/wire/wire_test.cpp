// Each record writer against the value tree the same record used to be
// turned into (kept here as the oracle), over generated records: every
// escape class, invalid UTF-8, empty lists, integer extremes. And the
// golden forms of the search family's replies.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/wire/field.h"
#include "api/wire/hex.h"
#include "api/wire/search.h"
#include "api/wire/tree_oracle.h"
#include "quillmora/analysis/test_support.h"
#include "quillmora/kit/json.h"
#include "quillmora/kit/text.h"

namespace quillmora::api::wire {
namespace {

namespace json = kit::json;
using analysis::MultiSearchResult;
using analysis::SearchHit;
using analysis::StringItem;
using parsers::Field;
using namespace oracle;

// T is deduced from both the writer and the record, so a writer handed the wrong record type does
// not compile. A failed write is recorded but does not end the test; the bytes written so far
// still go into the comparison.
template <class T>
std::string Direct(void (*write)(json::Writer&, const T&), const T& v) {
  std::string out;
  json::Writer w(out);
  write(w, v);
  EXPECT_TRUE(w.ok());
  return out;
}

// A failed encoding counts as a test failure here and yields an empty text, so the empty result is
// not dereferenced.
std::string Tree(const json::Value& v) {
  auto s = json::Encode(v);
  EXPECT_TRUE(s.has_value());
  return s ? *s : "";
}

// Texts of every escape class and every kind of invalid UTF-8.
std::vector<std::string> Texts() {
  std::vector<std::string> t = {"", "plain", "<a href=\"x\">&amp;</a>", "back\\slash/", "\xe2\x80\xa8\xe2\x80\xa9",
                                "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\x80", "\xc3", "\xe2\x82", "\xc0\x80",
                                "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xef\xbf\xbd", "\xff\xfe"};
  std::string controls;
  // Built byte by byte because the first control is NUL, at which a std::string made from a plain
  // literal would end.
  for (int c = 0; c < 0x20; c++) controls.push_back(static_cast<char>(c));
  controls.push_back('\x7f');
  t.push_back(controls);
  return t;
}

// Tests index this list modulo its size, so values can be added without touching the loops.
const std::vector<int64_t> kInts = {0, 1, -1, std::numeric_limits<int64_t>::min(),
                                    std::numeric_limits<int64_t>::max()};

TEST(Wire, GeneratedRecordsEqualTheirValueTrees) {
  const auto texts = Texts();
  for (size_t i = 0; i < texts.size(); i++) {
    const std::string& s = texts[i];
    // Neighbouring values are paired, wrapping at the end: i = 3 gives the minimum and the
    // maximum, i = 4 the maximum and 0.
    const int64_t a = kInts[i % kInts.size()], b = kInts[(i + 1) % kInts.size()];
    SCOPED_TRACE(kit::Quote(s));
    SearchHit h{a, b, s};
    EXPECT_EQ(Direct(WriteSearchHit, h), Tree(HitTree(h)));
    // Doubling the text puts a cut-off UTF-8 sequence before further bytes as well as at the end
    // of the string.
    StringItem si{b, a, s, s + s};
    EXPECT_EQ(Direct(WriteStringItem, si), Tree(StringTree(si)));
    HexRow row{a, s, {}, s};
    EXPECT_EQ(Direct(WriteHexRow, row), Tree(RowTree(row)));  // no cells
    row.bytes = {s, "00", s};
    EXPECT_EQ(Direct(WriteHexRow, row), Tree(RowTree(row)));

    // The arguments are name, type, offset, length, value and note.
    Field f(s, "bytes", a, b, s, s);
    EXPECT_EQ(Direct(WriteField, f), Tree(FieldTree(f)));
    f.Children.emplace_back("k", "u8", b, a, s);
    // back() is still the "k" node here; after the next line it would be the default-constructed
    // one.
    f.Children.back().Children.emplace_back(s, "u16le", 1, 2, "", s);
    f.Children.emplace_back();
    EXPECT_EQ(Direct(WriteField, f), Tree(FieldTree(f)));
  }
  MultiSearchResult m;
  EXPECT_EQ(Direct(WriteMultiSearch, m), Tree(MultiTree(m)));
  // An empty result keeps its lists as [], whereas a field without children drops the key
  // altogether.
  EXPECT_EQ(Direct(WriteMultiSearch, m), R"({"all":[],"queries":[],"total":0})");
  for (size_t i = 0; i < texts.size(); i++) {
    std::vector<SearchHit> hits;
    // Queries get 0, 1 or 2 hits in turn, so empty lists stand between filled ones. With i = 4
    // there is one hit, at offset 0 with the largest length.
    for (size_t k = 0; k < i % 3; k++) hits.push_back({kInts[k], kInts[(k + i) % kInts.size()], texts[k]});
    m.Queries.push_back({{i % 2 ? "text" : "regex", texts[i]}, std::move(hits)});
  }
  EXPECT_EQ(Direct(WriteMultiSearch, m), Tree(MultiTree(m)));
}

TEST(Wire, DeepFieldTreeIsWrittenWithoutRecursion) {
  constexpr int kDepth = 1'000'000;
  Field root("ASN.1", "container", 0, 0);
  Field* at = &root;
  for (int i = 0; i < kDepth; ++i) {
    at->Children.emplace_back("sequence", "sequence", i, 2);
    // The pointer stays good because each Children list gets one element, and the next append goes
    // into the new node's own list, never the one holding it.
    at = &at->Children.back();
  }
  const std::string direct = Direct(WriteField, root);
  EXPECT_EQ(direct, Tree(FieldTree(root)));
  EXPECT_EQ(FieldJSONSize(root), direct.size());
  // Keys are written in alphabetical order, so "children" comes first and the root's other keys
  // close the text after a million nested nodes.
  EXPECT_TRUE(direct.ends_with(R"("length":0,"name":"ASN.1","offset":0,"type":"container","value":""})"));
}

TEST(Wire, FieldKeysNoteAndChildren) {
  const Field leaf("signature", "bytes", 0, 8, "89 50 4e 47 0d 0a 1a 0a");
  Field root("PNG", "container", 0, 67);
  root.Children.push_back(leaf);
  Field chunk("IHDR @8", "chunk", 8, 25, "", "crc not checked");
  chunk.Children.emplace_back("width", "u32be", 16, 4, "1");
  chunk.Children.emplace_back("height", "u32be", 20, 4, "1");
  // This stores a copy, so the chunk's own children have to be added before it.
  root.Children.push_back(chunk);
  // "note" and "children" appear only when they hold something, while an empty "value" is still
  // written.
  EXPECT_EQ(Direct(WriteField, root),
            R"({"children":[)"
            R"({"length":8,"name":"signature","offset":0,"type":"bytes","value":"89 50 4e 47 0d 0a 1a 0a"},)"
            R"({"children":[{"length":4,"name":"width","offset":16,"type":"u32be","value":"1"},)"
            R"({"length":4,"name":"height","offset":20,"type":"u32be","value":"1"}],)"
            R"("length":25,"name":"IHDR @8","note":"crc not checked","offset":8,"type":"chunk","value":""}],)"
            R"("length":67,"name":"PNG","offset":0,"type":"container","value":""})");
  EXPECT_EQ(Direct(WriteField, Field("x", "", 0, -5)), R"({"length":-5,"name":"x","offset":0,"type":"","value":""})");
  // Counted without writing: the same number of bytes, a note or children
  // or not.
  EXPECT_EQ(FieldJSONSize(root), Direct(WriteField, root).size());
  EXPECT_EQ(FieldJSONSize(chunk), Direct(WriteField, chunk).size());
  // Keys with their quotes and colons take 40 bytes, values 10, commas 4 and braces 2.
  EXPECT_EQ(FieldJSONSize(Field("x", "", 0, -5)), 56u);
}

TEST(Wire, FieldTreeThroughSinksAndTheIndentedForm) {
  // About 2 MiB of nodes of every escape class: through a buffered writer
  // (handed over in pieces mid-tree) the bytes are those of a string
  // writer and of the value tree; indented, those of the value tree
  // indented; and a sink that fails ends the writing.
  const auto texts = Texts();
  Field root("root", "container", 0, 1);
  for (int i = 0; i < 6000; ++i) {
    const std::string& t = texts[static_cast<size_t>(i) % texts.size()];
    // The reference is used only within this pass, since the next append may move the nodes. Every
    // seventh node carries the text as its note; the others have none.
    Field& n = root.Children.emplace_back(t + std::to_string(i), "bytes", i, -i, t + std::string(200, 'v'),
                                          i % 7 ? "" : t);
    if (i % 3 == 0) n.Children.emplace_back(t, "u8", kInts[static_cast<size_t>(i) % kInts.size()], 1, t);
  }
  const std::string want = Direct(WriteField, root);
  // Fatal, because a smaller tree might reach the sink in one piece and leave the checks below
  // without a handover in mid-tree.
  ASSERT_GT(want.size(), 4 * json::Writer::kFlushSize);
  EXPECT_EQ(want, Tree(FieldTree(root)));
  EXPECT_EQ(FieldJSONSize(root), want.size());

  std::string via_sink;
  json::StringSink sink(via_sink);
  {
    json::Writer w(sink);
    w.BeginArray();
    w.Int(7);
    WriteField(w, root);
    // Node 3 has a child (3 % 3 == 0) but no note (3 % 7 != 0). Written second, it shows that the
    // comma state is right after a whole tree.
    WriteField(w, root.Children[3]);
    w.EndArray();
    // Hands over what is still buffered; without it the end of the array would be absent from
    // via_sink.
    w.Flush();
    EXPECT_TRUE(w.ok());
  }
  EXPECT_EQ(via_sink, "[7," + want + "," + Direct(WriteField, root.Children[3]) + "]");

  std::string indented;
  {
    json::Writer w(indented, true);
    WriteField(w, root);
    EXPECT_TRUE(w.ok());
  }
  EXPECT_EQ(indented, json::EncodeIndent(FieldTree(root)).value());

  struct Refusing final : json::Sink {
    // Takes the first piece (1 < 2) and refuses the second (2 < 2 is false).
    bool Write(std::string_view) override { return ++pieces < 2; }
    int pieces = 0;
  } refusing;
  json::Writer w(refusing);
  WriteField(w, root);
  w.Flush();
  EXPECT_FALSE(w.ok());
  // A count of 2 shows that neither the rest of the tree nor the Flush reached the sink after its
  // refusal.
  EXPECT_EQ(refusing.pieces, 2);
}

TEST(Wire, SearchFamilyGoldenForms) {
  EXPECT_EQ(Direct(WriteSearchHit, SearchHit{7, 2, "6161"}), R"({"length":2,"offset":7,"sample":"6161"})");
  EXPECT_EQ(Direct(WriteStringItem, StringItem{0, 7, "ascii", "abcdefg"}),
            R"({"encoding":"ascii","length":7,"offset":0,"value":"abcdefg"})");

  analysis::testing::TempFiles tmp;
  // The dots also end the hex escapes, which would otherwise take in the "f" of "foo". The texts
  // start at 4 and 19, the four hex bytes at 13.
  auto doc = tmp.Doc(std::string("MZ\x90.foo bar..\xde\xad\xbe\xef..foo bar", 26));
  ASSERT_TRUE(doc);
  // Queries are split at semicolons and newlines, and the # line yields none, so four remain.
  auto r = analysis::MultiSearch(*doc, 0, -1, "text foo bar; hex DE:AD:BE:EF\n# c\nregex f.o\ntext none", 0);
  ASSERT_TRUE(r) << r.error().message();
  // "all" follows the order of the queries, not of the offsets: 19 comes before 13. The query
  // without hits adds nothing there but keeps its entry with count 0, and the total is 2 + 1 + 2 +
  // 0 = 5.
  EXPECT_EQ(Direct(WriteMultiSearch, *r),
            R"({"all":[)"
            R"({"length":7,"mode":"text","name":"text:foo bar","offset":4,"query":"foo bar","sample":"666f6f20626172"},)"
            R"({"length":7,"mode":"text","name":"text:foo bar","offset":19,"query":"foo bar","sample":"666f6f20626172"},)"
            R"({"length":4,"mode":"hex","name":"hex:DE:AD:BE:EF","offset":13,"query":"DE:AD:BE:EF","sample":"deadbeef"},)"
            R"({"length":3,"mode":"regex","name":"regex:f.o","offset":4,"query":"f.o","sample":"666f6f"},)"
            R"({"length":3,"mode":"regex","name":"regex:f.o","offset":19,"query":"f.o","sample":"666f6f"}],)"
            R"("queries":[)"
            R"({"count":2,"hits":[{"length":7,"mode":"text","name":"text:foo bar","offset":4,"query":"foo bar","sample":"666f6f20626172"},)"
            R"({"length":7,"mode":"text","name":"text:foo bar","offset":19,"query":"foo bar","sample":"666f6f20626172"}],"mode":"text","query":"foo bar"},)"
            R"({"count":1,"hits":[{"length":4,"mode":"hex","name":"hex:DE:AD:BE:EF","offset":13,"query":"DE:AD:BE:EF","sample":"deadbeef"}],"mode":"hex","query":"DE:AD:BE:EF"},)"
            R"({"count":2,"hits":[{"length":3,"mode":"regex","name":"regex:f.o","offset":4,"query":"f.o","sample":"666f6f"},)"
            R"({"length":3,"mode":"regex","name":"regex:f.o","offset":19,"query":"f.o","sample":"666f6f"}],"mode":"regex","query":"f.o"},)"
            R"({"count":0,"hits":[],"mode":"text","query":"none"}],)"
            R"("total":5})");
}

}  // namespace
}  // namespace quillmora::api::wire
