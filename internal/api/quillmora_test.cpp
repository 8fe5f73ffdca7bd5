/*
 * Drives the service as a caller would: it writes small files into a temporary directory, loads
 * them and compares the JSON replies, error texts and hex rows with expected values. A fake
 * context stands in for the desktop dialogs, and xxd serves as an independent source for the
 * preview rows. Each test gets its own service through the fixture, so documents and undo history
 * do not carry over between tests. The later tests look at the lifetime of the engine state and at
 * calls from several threads.
 */
#include "api/quillmora.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/text.h"
#include "quillmora/testkit/json.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

namespace fs = std::filesystem;
using kit::Bytes;

using testkit::Enc;
// Standard output of a command that must succeed.
std::string Shell(const std::string& cmd) { return testkit::RunOk(cmd); }

// Answers each open dialog with the outcome set beforehand and keeps the titles in call order. The
// answer stays in place until a test replaces it.
class FakeContext : public AppContext {
 public:
  Result<std::string> answer;
  std::vector<std::string> titles;
  Result<std::string> OpenFileDialog(const std::string& title) override {
    titles.push_back(title);
    return answer;
  }
  Result<std::string> SaveFileDialog(const std::string&, const std::string&,
                                     const std::vector<FileFilter>&) override {
    return kit::Fail("not used");
  }
};

// gtest builds a new fixture object for each test, so svc_ starts without documents every time.
class ServiceTest : public testkit::TempDirTest {
 protected:
  ServiceTest() : TempDirTest("svctest") {}
  std::string Write(const std::string& name, const Bytes& data) { return tmp_.Write(name, data); }
  static Bytes Seq(size_t n) { return testkit::Seq(n); }
  // The state inside a {"state": ...} reply.
  static const json::Value& Inner(const json::Value& reply) { return reply.as_map().at("state"); }
  // Gives nullptr when the record lacks the name, which the tests use to prove that compare is
  // left out. Elsewhere the result is dereferenced at once, so the member must exist.
  static const json::Value* Member(const json::Value& rec, const char* name) {
    return rec.as_record().Find(name);
  }
  std::shared_ptr<Service> svc_ = NewQuillmoraService();
};

// The comparison is made on encoded text, so it fixes the order of the fields as well as their
// values.
constexpr const char* kEmptyState =
    R"({"name":"","size":0,"dirty":false,"undoLen":0,"redoLen":0,"previewHex":null})";

TEST_F(ServiceTest, StateBeforeAnyLoad) {
  auto st = svc_->QuillmoraState();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(Enc(*st), kEmptyState);
}

// With only a compare document the outer record keeps its empty values and a null preview. The
// compare record also has a null preview, because rows are made for the working document only.
TEST_F(ServiceTest, CompareOnlyStateAndShapes) {
  std::string cmp = Write("other.bin", Seq(3));
  auto r = svc_->QuillmoraLoadFile(cmp, true);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(Enc(*r),
            R"({"state":{"name":"","size":0,"dirty":false,"undoLen":0,"redoLen":0,)"
            R"("compare":{"name":"other.bin","size":3,"dirty":false,"undoLen":0,"redoLen":0,"previewHex":null},)"
            R"("previewHex":null}})");
  // With a working document too, the compare record follows the lengths.
  std::string main = Write("main.bin", Bytes{'A', 0x00, 0x7f, ' '});
  // The second load goes into the other slot, so other.bin must still appear in the reply. The
  // four bytes cover a letter, a zero, 0x7f and a blank; the two in the middle show as dots.
  r = svc_->QuillmoraLoadFile(main, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Enc(*r),
            R"({"state":{"name":"main.bin","size":4,"dirty":false,"undoLen":0,"redoLen":0,)"
            R"("compare":{"name":"other.bin","size":3,"dirty":false,"undoLen":0,"redoLen":0,"previewHex":null},)"
            R"("previewHex":[{"ascii":"A.. ","bytes":["41","00","7f","20"],"hex":"41 00 7f 20","offset":0}]}})");
  // State, undo, redo and revert return the record itself.
  auto st = svc_->QuillmoraState();
  ASSERT_TRUE(st.has_value());
  // Encoding both sides shows that the bare record is the same as the one inside the load reply.
  EXPECT_EQ(Enc(*st), Enc(Inner(*r)));
  EXPECT_EQ(Enc(*svc_->QuillmoraUndo()), Enc(*st));
}

TEST_F(ServiceTest, PreviewRowsMatchXxd) {
  std::string empty = Write("empty", {});
  auto r = svc_->QuillmoraLoadFile(empty, false);
  ASSERT_TRUE(r.has_value());
  // A loaded file without bytes has an empty list, not null.
  EXPECT_EQ(Enc(*Member(Inner(*r), "previewHex")), "[]");

  // 20 bytes made by xxd from hex text: three rows, the last of 4 bytes.
  std::string p = dir_ + "/twenty";
  // The hex text holds 22 bytes and head keeps 20, which gives rows of 8, 8 and 4.
  Shell("printf '48656c6c6f0a00ff7e7f2009417a5b5d5c22273c3e26' | xxd -r -p | head -c 20 > " + p);
  r = svc_->QuillmoraLoadFile(p, false);
  ASSERT_TRUE(r.has_value());
  const auto& rows = Member(Inner(*r), "previewHex")->as_array();
  ASSERT_EQ(rows.size(), 3u);
  // Options -c 8 and -g 1 make xxd print 8 bytes a line, each byte on its own, the layout of the
  // preview.
  std::istringstream lines(Shell("xxd -c 8 -g 1 " + p));
  std::string line;
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    const auto& row = rows[i].as_map();
    EXPECT_EQ(row.at("offset").as_int(), static_cast<int64_t>(i * 8));
    // xxd: "00000000: 48 65 6c 6c 6f 0a 00 ff  Hello..."
    const std::string hex = row.at("hex").as_text();
    // The address, colon and blank of an xxd line take 10 characters, so the hex column starts at
    // index 10.
    EXPECT_EQ(line.substr(10, hex.size()), hex);
    const std::string ascii = row.at("ascii").as_text();
    // The text column is taken from the end of the line, because xxd pads the hex column of a
    // short last row.
    EXPECT_EQ(line.substr(line.size() - ascii.size()), ascii);
    std::string joined, spaced_free = hex;
    for (const auto& c : row.at("bytes").as_array()) joined += c.as_text();
    // Without its blanks the hex text must equal the joined cells, which ties the two forms of a
    // row together.
    std::erase(spaced_free, ' ');
    EXPECT_EQ(joined, spaced_free);
  }
  EXPECT_EQ(rows[2].as_map().at("bytes").as_array().size(), 4u);
  // The last four bytes are a backslash, both quotes and a less-than sign, characters that an
  // encoder might escape; the value itself must hold them unchanged.
  EXPECT_EQ(rows[2].as_map().at("ascii").as_text(), R"(\"'<)");
}

// Every bad path is tried for the working and the compare slot. Afterwards keep.bin must still be
// loaded and no compare document may have appeared.
TEST_F(ServiceTest, LoadFailuresKeepTheCurrentDocument) {
  std::string p = Write("keep.bin", Seq(5));
  ASSERT_TRUE(svc_->QuillmoraLoadFile(p, false).has_value());
  const std::string missing = dir_ + "/nope";
  // The length 2 is given because the literal would otherwise end at its zero byte. A check that
  // stopped at the zero would see the existing file p and succeed, so the error proves that the
  // whole string counts.
  std::string nul = p + std::string("\0z", 2);
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {dir_, "document path is a directory"},
      {missing, "stat " + missing + ": no such file or directory"},
      {" " + p, "stat  " + p + ": no such file or directory"},  // used as received
      {nul, "stat " + nul + ": invalid argument"},
  };
  for (const auto& c : cases) {
    for (bool compare : {false, true}) {
      auto r = svc_->QuillmoraLoadFile(c.path, compare);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  auto st = svc_->QuillmoraState();
  EXPECT_EQ(Member(*st, "name")->as_text(), "keep.bin");
  EXPECT_EQ(Member(*st, "compare"), nullptr);
}

// Each accepted form is written to offset 3 and read back from the preview. The refused forms fall
// into two groups: a wrong length after trimming and prefix removal, and two characters that are
// not hex digits.
TEST_F(ServiceTest, SetByteValues) {
  std::string p = Write("f", Bytes(8, 0x00));
  ASSERT_TRUE(svc_->QuillmoraLoadFile(p, false).has_value());
  struct Case {
    std::string value;
    int want;  // -1: fails
    std::string err;
  } cases[] = {
      {" ff\t\n", 0xff, ""},
      {"0xff", 0xff, ""},
      {"0XFF", 0xff, ""},
      {"0x0Xff", 0xff, ""},
      {"F", 0x0f, ""},
      {"\u00a0 7\u3000", 0x07, ""},  // Unicode blanks are trimmed too
      {"0x5", 0x05, ""},
      {"aB", 0xab, ""},
      {"fff", -1, "byte value must be two hex digits"},
      {"", -1, "byte value must be two hex digits"},
      {"   ", -1, "byte value must be two hex digits"},
      {"0x", -1, "byte value must be two hex digits"},
      {"0x0X", -1, "byte value must be two hex digits"},
      {"0X0x", -1, "encoding/hex: invalid byte: U+0078 'x'"},  // only this order of prefixes
      {"f f", -1, "byte value must be two hex digits"},
      {"zz", -1, "encoding/hex: invalid byte: U+007A 'z'"},
      {"g", -1, "encoding/hex: invalid byte: U+0067 'g'"},
      {"-1", -1, "encoding/hex: invalid byte: U+002D '-'"},
  };
  // Counts the successful edits. The first four rows all write ff, so the count also shows that
  // writing a value already present adds an undo step.
  int64_t undo = 0;
  for (const auto& c : cases) {
    auto r = svc_->QuillmoraSetByte(3, c.value);
    if (c.want < 0) {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error().message(), c.err) << c.value;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.value << ": " << r.error().message();
    ++undo;
    const auto& st = Inner(*r);
    EXPECT_EQ(Member(st, "undoLen")->as_int(), undo);
    // Preview rows are 8 bytes wide, so offset 3 is cell 3 of the first row.
    const auto& row0 = Member(st, "previewHex")->as_array()[0].as_map();
    EXPECT_EQ(row0.at("bytes").as_array()[3].as_text(), kit::HexEncode(Bytes{uint8_t(c.want)}))
        << c.value;
  }
  // Offsets are checked by the document; a failure changes nothing.
  for (int64_t off : {int64_t{-1}, int64_t{8}, std::numeric_limits<int64_t>::max()}) {
    // Offset 8 is the first one past the end of the 8-byte file.
    auto r = svc_->QuillmoraSetByte(off, "00");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "offset out of range");
  }
  // The unchanged count shows that refused values and offsets left no undo step.
  EXPECT_EQ(Member(*svc_->QuillmoraState(), "undoLen")->as_int(), undo);
}

TEST_F(ServiceTest, UndoRedoRevertThroughTheService) {
  std::string p = Write("f", Seq(16));
  // Without a document every edit operation fails the same way.
  for (auto op : {&Service::QuillmoraUndo, &Service::QuillmoraRedo, &Service::QuillmoraRevert}) {
    auto r = ((*svc_).*op)();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "open a file first");
  }
  EXPECT_EQ(svc_->QuillmoraSetByte(0, "00").error().message(), "open a file first");
  // Even with only a compare document.
  ASSERT_TRUE(svc_->QuillmoraLoadFile(p, true).has_value());
  // The edit operations look at the working document alone, so a loaded compare document does not
  // help.
  EXPECT_EQ(svc_->QuillmoraUndo().error().message(), "open a file first");

  ASSERT_TRUE(svc_->QuillmoraLoadFile(p, false).has_value());
  auto st = svc_->QuillmoraUndo();  // nothing to undo: unchanged state
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(Member(*st, "undoLen")->as_int(), 0);

  ASSERT_TRUE(svc_->QuillmoraSetByte(2, "aa").has_value());
  ASSERT_TRUE(svc_->QuillmoraUndo().has_value());
  // The undone edit waits for a redo; the next edit must drop it.
  EXPECT_EQ(Member(*svc_->QuillmoraState(), "redoLen")->as_int(), 1);
  // Setting the file's own value: clean, but one more undo and no redo.
  auto r = svc_->QuillmoraSetByte(5, "05");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(Member(Inner(*r), "dirty")->as_bool());
  EXPECT_EQ(Member(Inner(*r), "undoLen")->as_int(), 1);
  EXPECT_EQ(Member(Inner(*r), "redoLen")->as_int(), 0);

  ASSERT_TRUE(svc_->QuillmoraSetByte(6, "ee").has_value());
  // Two steps are stored at this point. Undoing the one at offset 6 leaves the one that wrote the
  // file's own value, so the document is clean although undoLen is still 1.
  st = svc_->QuillmoraUndo();
  EXPECT_EQ(Member(*st, "redoLen")->as_int(), 1);
  EXPECT_FALSE(Member(*st, "dirty")->as_bool());
  st = svc_->QuillmoraRedo();
  EXPECT_TRUE(Member(*st, "dirty")->as_bool());
  EXPECT_EQ(Member(*st, "undoLen")->as_int(), 2);
  EXPECT_EQ(Member(*st, "redoLen")->as_int(), 0);
  // Revert clears both histories as well as the changes, so nothing can be redone afterwards.
  st = svc_->QuillmoraRevert();
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(Member(*st, "dirty")->as_bool());
  EXPECT_EQ(Member(*st, "undoLen")->as_int(), 0);
  EXPECT_EQ(Member(*st, "redoLen")->as_int(), 0);
  // The compare document loaded near the start has survived all the edits and the revert.
  EXPECT_NE(Member(*st, "compare"), nullptr);
}

// Checks the limits and the cutting of quillmoraHexRows directly, without a service. Each row of
// the table gives the number of rows, the lengths of the first and last one, and the sum of their
// bytes. In the last case count 8192 from 100 ends at 8292, the second row starts at 8100, and two
// full rows of 8000 make 16000 bytes.
TEST_F(ServiceTest, HexRowsCapsAndCuts) {
  Bytes data(20000);
  // Since 13 is odd, each run of 256 bytes holds every value once, and a row shifted by a few
  // bytes would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
  auto doc = *document::Document::Open(Write("rows", data));
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t start, count, width;
    size_t rows;
    int64_t first_len, last_len, bytes;
  } cases[] = {
      {0, -1, 16, 512, 16, 16, 8192},             // a negative count is the cap
      {0, kMax, 16, 512, 16, 16, 8192},
      {0, 100, 0, 7, 16, 16, 112},                // width 0 is 16; whole rows
      {0, 100, -3, 7, 16, 16, 112},
      {0, 10, 8, 2, 8, 8, 16},
      {19990, 100, 16, 1, 10, 10, 10},            // cut at the end only
      {19995, 3, 4, 1, 4, 4, 4},
      {20000, 10, 8, 0, 0, 0, 0},
      {20001, 10, 8, 0, 0, 0, 0},
      {kMax, kMax, 8, 0, 0, 0, 0},
      {-1, 10, 8, 0, 0, 0, 0},                    // the first read fails
      {-8, 100, 8, 0, 0, 0, 0},
      {5, 0, 8, 0, 0, 0, 0},
      {0, 8192, 1 << 20, 1, 8192, 8192, 8192},    // width capped too
      {0, 8192, kMax, 1, 8192, 8192, 8192},
      {100, 8193, 8192, 1, 8192, 8192, 8192},
      {100, 8192, 8000, 2, 8000, 8000, 16000},   // whole rows pass count by < width
  };
  for (const auto& c : cases) {
    auto rows = quillmoraHexRows(*doc, c.start, c.count, c.width);
    ASSERT_EQ(rows.size(), c.rows) << c.start << "," << c.count << "," << c.width;
    if (rows.empty()) {
      EXPECT_EQ(Enc(json::Value(json::Array{})), "[]");
      continue;
    }
    EXPECT_EQ(static_cast<int64_t>(rows.front().bytes.size()), c.first_len);
    EXPECT_EQ(static_cast<int64_t>(rows.back().bytes.size()), c.last_len);
    int64_t total = 0;
    // Moves on by the length of each row, so a gap or an overlap between rows fails the offset
    // check.
    int64_t expect_off = c.start;
    for (const auto& r : rows) {
      EXPECT_EQ(r.offset, expect_off);
      ASSERT_LE(r.offset + static_cast<int64_t>(r.bytes.size()), 20000);
      // Two digits for each byte and a blank between neighbours: 8 bytes take 23 characters.
      ASSERT_EQ(r.hex.size(), r.bytes.size() * 3 - 1);
      ASSERT_EQ(r.ascii.size(), r.bytes.size());
      for (size_t i = 0; i < r.bytes.size(); ++i) {
        const uint8_t b = data[static_cast<size_t>(r.offset) + i];
        ASSERT_EQ(r.bytes[i], kit::HexEncode(Bytes{b}));
        ASSERT_EQ(r.ascii[i], b >= 0x20 && b <= 0x7e ? static_cast<char>(b) : '.');
      }
      total += static_cast<int64_t>(r.bytes.size());
      expect_off += static_cast<int64_t>(r.bytes.size());
    }
    EXPECT_EQ(total, c.bytes) << c.start << "," << c.count << "," << c.width;
  }
  // A file that vanished gives no rows and no error.
  fs::remove(dir_ + "/rows");
  // The document object still exists, but its read fails, and the function turns that into an
  // empty list.
  EXPECT_TRUE(quillmoraHexRows(*doc, 0, 64, 8).empty());
  EXPECT_EQ(kit::SpacedHex(Bytes{}), "");
  EXPECT_TRUE(byteHexCells(Bytes{}).empty());
  // Takes both edges of the printable range, 0x20 and 0x7e, and their neighbours just outside it.
  EXPECT_EQ(asciiQuillmoraPreview(Bytes{0x1f, 0x20, 0x7e, 0x7f, 0xff}), ". ~..");
}

// Covers a missing context, a cancelled dialog, a failing dialog, a path that cannot be opened and
// a good path, for the two operations in turn.
TEST_F(ServiceTest, DialogOperations) {
  // No context: the check comes first, with or without a document.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(svc_->QuillmoraOpenFile().error().message(), "application context not set");
    EXPECT_EQ(svc_->QuillmoraOpenCompare().error().message(), "application context not set");
    // The load at the end of the first pass gives the second one a document, and the answers above
    // must stay the same.
    ASSERT_TRUE(svc_->QuillmoraLoadFile(Write("x", Seq(2)), false).has_value());
  }

  auto svc = NewQuillmoraService();
  auto ctx = std::make_shared<FakeContext>();
  svc->SetContext(ctx);
  ctx->answer = "";  // cancelled
  auto r = svc->QuillmoraOpenFile();
  ASSERT_TRUE(r.has_value());
  // Cancelling is a success with a null value, so a caller must tell it apart from a state reply.
  EXPECT_TRUE(r->is_null());
  ctx->answer = kit::Fail("dialog broke");
  r = svc->QuillmoraOpenCompare();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "dialog broke");
  ctx->answer = dir_ + "/missing";
  EXPECT_EQ(svc->QuillmoraOpenFile().error().message(),
            "stat " + dir_ + "/missing: no such file or directory");

  ctx->answer = Write("chosen.bin", Seq(9));
  r = svc->QuillmoraOpenCompare();
  ASSERT_TRUE(r.has_value());
  // The file went into the compare slot, so the working record is still empty.
  EXPECT_EQ(Member(Inner(*r), "name")->as_text(), "");
  EXPECT_EQ(Member(*Member(Inner(*r), "compare"), "name")->as_text(), "chosen.bin");
  r = svc->QuillmoraOpenFile();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Member(Inner(*r), "name")->as_text(), "chosen.bin");
  EXPECT_EQ(Member(Inner(*r), "size")->as_int(), 9);
  // Five calls asked for a path, including the cancelled one and those that failed, and each
  // operation used its own title.
  EXPECT_EQ(ctx->titles, (std::vector<std::string>{"Open Binary", "Open Compare Binary", "Open Binary",
                                                   "Open Compare Binary", "Open Binary"}));
}

TEST_F(ServiceTest, EngineStatePerService) {
  auto a = NewQuillmoraService();
  auto b = NewQuillmoraService();
  // The engine is created with the service and stays at one address, while two services never
  // share one.
  EXPECT_EQ(&quillmoraEngine(a.get()), &quillmoraEngine(a.get()));
  EXPECT_NE(&quillmoraEngine(a.get()), &quillmoraEngine(b.get()));
  ASSERT_TRUE(a->QuillmoraLoadFile(Write("a", Seq(1)), false).has_value());
  EXPECT_EQ(Enc(*b->QuillmoraState()), kEmptyState);
  // The source holds a document at this moment, yet the copy must begin empty.
  Service copy = *a;
  EXPECT_EQ(Enc(*copy.QuillmoraState()), kEmptyState);

  // A service made after another was destroyed starts empty even if it
  // lands at the same address.
  for (int i = 0; i < 8; ++i) {
    // Freeing one service just before making the next gives the allocator the chance to reuse the
    // address. State that was looked up by address would then show the old document.
    auto tmp = std::make_unique<Service>();
    ASSERT_TRUE(tmp->QuillmoraLoadFile(Write("t", Seq(1)), false).has_value());
    tmp.reset();
    auto fresh = std::make_unique<Service>();
    EXPECT_EQ(Enc(*fresh->QuillmoraState()), kEmptyState);
  }

  // The documents go with the service that holds them.
  auto owner = std::make_unique<Service>();
  ASSERT_TRUE(owner->QuillmoraLoadFile(Write("w", Seq(3)), false).has_value());
  ASSERT_TRUE(owner->QuillmoraLoadFile(Write("c", Seq(4)), true).has_value());
  // Weak pointers watch the documents without keeping them alive, so they expire only if the
  // service was the last owner.
  std::weak_ptr<document::Document> doc = quillmoraEngine(owner.get()).doc;
  std::weak_ptr<document::Document> cmp = quillmoraEngine(owner.get()).cmp;
  ASSERT_FALSE(doc.expired());
  ASSERT_FALSE(cmp.expired());
  owner.reset();
  EXPECT_TRUE(doc.expired());
  EXPECT_TRUE(cmp.expired());
}

// Four threads edit, undo, redo and read while a fifth keeps replacing the documents. The final
// contents depend on timing, so the test asserts only what must hold in any order.
TEST_F(ServiceTest, ConcurrentRequestsStayConsistent) {
  std::string p = Write("busy", Bytes(4096, 0));
  std::string q = Write("busy2", Bytes(4096, 0));
  ASSERT_TRUE(svc_->QuillmoraLoadFile(p, false).has_value());
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < 4; ++w) {
    ts.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        // The remainder keeps the offset within the 4096 bytes that both files have, and a
        // document is loaded before the threads start, so any failure here is a real one.
        if (!svc_->QuillmoraSetByte((w * 997 + i * 31) % 4096, "7f")) ++failures;
        // Undo and redo may find nothing to do after a reload, so their results are dropped.
        if (i % 3 == 0) (void)svc_->QuillmoraUndo();
        if (i % 7 == 0) (void)svc_->QuillmoraRedo();
        auto st = svc_->QuillmoraState();
        // Both files have content, so a state with an empty preview would mean that a read went
        // wrong.
        if (!st || !Member(*st, "previewHex")->as_array().size()) ++failures;
      }
    });
  }
  ts.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      // Odd rounds load p as the working document. Even ones load q, into the compare slot when i
      // is a multiple of 4 and as the working document otherwise.
      if (!svc_->QuillmoraLoadFile(i % 2 ? p : q, i % 4 == 0)) ++failures;
    }
  });
  // The threads use locals of this test by reference, so they must end before the count is read
  // and the test returns.
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto st = svc_->QuillmoraRevert();
  ASSERT_TRUE(st.has_value());
  // Whichever file was loaded last, a revert must leave it clean.
  EXPECT_FALSE(Member(*st, "dirty")->as_bool());
}

}  // namespace
}  // namespace quillmora::api
