// The tool runner inside the service: check order and error texts, the
// engine lock and the hand-off of lock-free tools, the range clamp, and the
// "hex", "transform", "patch-plan" and "patch-apply" rows.
#include "api/tools.h"


#include <cstdint>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "api/wire/transform.h"
#include "quillmora/kit/limits.h"
#include "quillmora/kit/text.h"
#include "quillmora/testkit/json.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::api {
namespace {

using testkit::Enc;
using testkit::Params;

class ToolsTest : public testkit::TempDirTest {
 protected:
  ToolsTest() : TempDirTest("quillmora-tools") {}
  std::string Write(std::string_view data, const std::string& name = "doc.bin") { return tmp_.Write(name, data); }
  void Load(std::string_view data, const std::string& name = "doc.bin") {
    auto r = svc_->QuillmoraLoadFile(Write(data, name), false);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // A sparse document of n zero bytes.
  void LoadZeros(int64_t n) {
    const std::string p = tmp_.WriteZeros("zeros.bin", static_cast<uintmax_t>(n));
    auto r = svc_->QuillmoraLoadFile(p, false);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  Result<json::Value> Call(const std::string& tool, std::string_view params) {
    return svc_->QuillmoraRunTool(tool, Params(params));
  }
  // The encoded result, or "error: <text>".
  std::string Run(const std::string& tool, std::string_view params = "{}") {
    auto r = Call(tool, params);
    if (!r) return "error: " + r.error().message();
    return Enc(*r);
  }
  json::Value Ok(const std::string& tool, std::string_view params = "{}") {
    auto r = Call(tool, params);
    EXPECT_TRUE(r.has_value()) << tool << " " << params << ": " << (r ? "" : r.error().message());
    return r ? *r : json::Value();
  }
  quillmoraState& State() { return quillmoraEngine(svc_.get()); }

  std::shared_ptr<Service> svc_ = NewQuillmoraService();
};

// ---- Check order and error texts ----

TEST_F(ToolsTest, NothingOpenAnswersOpenAFileFirstForEveryName) {
  for (const char* tool : {"hex", "transform", "patch-apply", "no-such-tool", "case", "spectrogram-view",
                           "spectrogram-encode", "spectrogram-insert", "", "Hex"}) {
    EXPECT_EQ(Run(tool), "error: open a file first") << tool;
    auto r = svc_->QuillmoraRunTool(tool, json::Value());  // parameters sent as null
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "open a file first") << tool;
  }
  // Opening only a compare file is not enough.
  ASSERT_TRUE(svc_->QuillmoraLoadFile(Write("cmp"), true).has_value());
  EXPECT_EQ(Run("hex"), "error: open a file first");
}

TEST_F(ToolsTest, NamesAreExact) {
  Load("abc");
  for (const char* tool : {"Hex", "HEX", " hex", "hex ", "hex\n", "", "patch_plan", "b64", "Metadata"}) {
    EXPECT_EQ(Run(tool), std::string("error: unknown tool: ") + tool) << tool;
  }
  EXPECT_NE(Run("hex").substr(0, 7), "error: ");
}

// The list ceiling's error advises only what the tool takes: "diff" and
// "iocs" take a range, "entropy" a step and a range, the others a max too.
TEST_F(ToolsTest, TheListCeilingAdvisesWhatTheToolTakes) {
  struct Restore {
    ~Restore() { kit::SetMaxListItemsForTest(0); }
  } restore;
  std::string data;
  for (int i = 0; i < 4; ++i) data += std::string("at 1.2.3.4 and 5.6.7.8 on a.com\0\x00\xca\x9a\x3b", 36);
  Load(data);
  std::string other = data;  // every other byte changed: one region each
  for (size_t i = 0; i < other.size(); i += 2) other[i] = static_cast<char>(other[i] ^ 0x40);
  auto cmp = svc_->QuillmoraLoadFile(Write(other, "cmp.bin"), true);
  ASSERT_TRUE(cmp.has_value()) << cmp.error().message();
  struct Case {
    const char* tool;
    const char* params;
    const char* advice;
  } cases[] = {
      {"diff", "{}", "narrow the range"},
      {"iocs", "{}", "narrow the range"},
      {"entropy", R"({"window":8,"step":4})", "raise step or narrow the range"},
      {"strings", R"({"max":100})", "lower max or narrow the range"},
      {"search", R"({"query":"a","max":100})", "lower max or narrow the range"},
      {"timestamps", R"({"max":100})", "lower max or narrow the range"},
  };
  kit::SetMaxListItemsForTest(2);
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.tool, c.params), "error: " + kit::TooManyItems(c.advice).message()) << c.tool;
  }
  EXPECT_EQ(kit::TooManyItems("narrow the range").message(),
            "too many items: a list may hold at most 2; narrow the range");
}

TEST_F(ToolsTest, TableNamesAreUniqueAndEveryRowRuns) {
  std::set<std::string_view> names;
  for (const ToolRow& r : allToolRows()) {
    EXPECT_TRUE(names.insert(r.name).second) << "duplicate tool " << r.name;
    EXPECT_TRUE(r.run != nullptr || r.handoff != nullptr) << r.name;
    // The look-up by name answers with this row's own handlers.
    const ToolRow* found = findToolRow(r.name);
    ASSERT_NE(found, nullptr) << r.name;
    EXPECT_EQ(found->name, r.name);
    EXPECT_EQ(found->run, r.run) << r.name;
    EXPECT_EQ(found->handoff, r.handoff) << r.name;
  }
  EXPECT_EQ(findToolRow("no such tool"), nullptr);
  EXPECT_EQ(findToolRow(""), nullptr);
  for (const char* live : {"hex", "transform", "patch-plan", "patch-apply", "diff", "timestamps", "hashes",
                           "entropy", "keys", "stego", "metadata"}) {
    EXPECT_EQ(names.count(live), 1u) << live;
  }
}

// ---- The engine lock and the hand-off ----

// What the test rows saw.
struct Seen {
  int calls = 0;
  bool lock_free = false;  // the engine lock could be taken while the row ran
  int64_t start = 0, length = 0;
  int64_t size = -1;
  std::string name;
};
Seen g_seen;
Service* g_svc = nullptr;

bool EngineLockFree() {
  auto& mu = quillmoraEngine(g_svc).mu;
  if (!mu.try_lock()) return false;
  mu.unlock();
  return true;
}

ToolResult lockedRow(const ToolCall& c) {
  ++g_seen.calls;
  g_seen.lock_free = EngineLockFree();
  g_seen.start = c.start;
  g_seen.length = c.length;
  g_seen.size = c.doc->Size();
  return json::Value(json::Map{{"ran", "locked"}});
}

ToolResult throwingRow(const ToolCall&) { throw std::runtime_error("engine fault"); }

ToolResult handoffRow(Service& svc, DocumentPtr doc, const ToolParams& params) {
  ++g_seen.calls;
  g_seen.lock_free = EngineLockFree();
  g_seen.size = doc->Size();
  g_seen.name = doc->Name();
  // While this runs, another request may open a new file; this one keeps
  // the document it was handed.
  EXPECT_TRUE(svc.QuillmoraLoadFile(stringParam(params, "reopen", ""), false).has_value());
  g_seen.size = doc->Size();
  g_seen.name = doc->Name();
  return json::Value(json::Map{{"ran", "handoff"}});
}

// A body that notes whether the engine lock is free while it is written.
class LockProbeBody final : public ReplyBody {
 public:
  void Write(json::Writer& w) const override {
    g_seen.lock_free = EngineLockFree();
    w.BeginMap();
    w.Key("ran");
    w.Text("body");
    w.EndMap();
  }
};

ToolResult bodyRow(const ToolCall&) {
  ++g_seen.calls;
  return Reply(std::make_shared<const LockProbeBody>());
}

ToolResult refuseDirect(const ToolCall&) { return kit::Fail("case export must run through the service"); }

constexpr ToolRow kTestRows[] = {
    {"locked", lockedRow},
    {"body", bodyRow},
    {"throws", throwingRow},
    {"handoff", refuseDirect, handoffRow},
    {"handoff-only", nullptr, handoffRow},
};

TEST_F(ToolsTest, LockedToolsHoldTheLockAndReadTheirRange) {
  Load("0123456789");
  g_svc = svc_.get();
  struct Case {
    std::string params;
    int64_t start, length;
  } cases[] = {
      {"null", 0, -1},  // a map sent as null reads as empty
      {"{}", 0, -1},
      {R"({"start":"0x10","length":"010"})", 16, 8},
      {R"({"start":16.9,"length":-2.5})", 16, -2},
      {R"({"start":"many","length":true})", 0, -1},
      {R"({"start":"0b1_0","length":"-0o7"})", 2, -7},
      {R"({"start":1e300})", std::numeric_limits<int64_t>::min(), -1},
  };
  for (const auto& c : cases) {
    g_seen = {};
    auto r = runToolWithTable(*svc_, "locked", Params(c.params), kTestRows);
    ASSERT_TRUE(r.has_value()) << c.params;
    EXPECT_EQ(Enc(*r), R"({"ran":"locked"})");
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_FALSE(g_seen.lock_free) << c.params;
    EXPECT_EQ(g_seen.start, c.start) << c.params;
    EXPECT_EQ(g_seen.length, c.length) << c.params;
  }
  // Unknown names in a table of one's own, and the same checks directly.
  EXPECT_EQ(runToolWithTable(*svc_, "LOCKED", json::Value(), kTestRows).error().message(), "unknown tool: LOCKED");
  EXPECT_EQ(runToolWithTable(*svc_, "handoff-only", json::Value(), {}).error().message(),
            "unknown tool: handoff-only");
  {
    std::lock_guard lock(State().mu);
    EXPECT_EQ(runToolLocked(State(), "locked ", json::Value(), kTestRows).error().message(), "unknown tool: locked ");
    quillmoraState empty;
    EXPECT_EQ(runToolLocked(empty, "locked", json::Value(), kTestRows).error().message(), "open a file first");
  }
}

// The reply owns what it writes, so it is written after the lock is gone.
TEST_F(ToolsTest, ABodyIsWrittenWithTheEngineLockReleased) {
  Load("x");
  g_svc = svc_.get();
  g_seen = {};
  auto r = runToolWithTable(*svc_, "body", json::Value(), kTestRows);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(g_seen.calls, 1);
  std::string out;
  json::Writer w(out);
  r->Write(w);
  EXPECT_EQ(out, R"({"ran":"body"})");
  EXPECT_TRUE(g_seen.lock_free);
}

TEST_F(ToolsTest, AnAbortedToolReleasesTheLock) {
  Load("x");
  g_svc = svc_.get();
  EXPECT_THROW((void)runToolWithTable(*svc_, "throws", json::Value(), kTestRows), std::runtime_error);
  EXPECT_TRUE(EngineLockFree());
  EXPECT_NE(Run("hex").substr(0, 7), "error: ");
}

TEST_F(ToolsTest, LockFreeToolsAreHandedTheCurrentDocumentWithoutTheLock) {
  Load("first document", "first.bin");
  const std::string second = Write("second", "second.bin");
  g_svc = svc_.get();
  const json::Value params = Params(R"({"reopen":")" + second + R"("})");
  for (const char* tool : {"handoff", "handoff-only"}) {
    g_seen = {};
    ASSERT_TRUE(svc_->QuillmoraLoadFile(dir_ + "/first.bin", false).has_value());
    auto r = runToolWithTable(*svc_, tool, params, kTestRows);
    ASSERT_TRUE(r.has_value()) << tool << ": " << r.error().message();
    EXPECT_EQ(Enc(*r), R"({"ran":"handoff"})");
    EXPECT_EQ(g_seen.calls, 1);
    EXPECT_TRUE(g_seen.lock_free) << tool;
    // It kept the document it started with although "second" is current now.
    EXPECT_EQ(g_seen.name, "first.bin");
    EXPECT_EQ(g_seen.size, 14);
    std::lock_guard lock(State().mu);
    EXPECT_EQ(State().doc->Name(), "second.bin");
  }
  // Given the name directly, the locked dispatcher answers with the row's
  // own refusal, never with the hand-off.
  std::lock_guard lock(State().mu);
  g_seen = {};
  EXPECT_EQ(runToolLocked(State(), "handoff", json::Value(), kTestRows).error().message(),
            "case export must run through the service");
  EXPECT_EQ(g_seen.calls, 0);
}

TEST_F(ToolsTest, LockedToolsOfOneServiceDoNotOverlap) {
  Load(std::string(4096, 'a'));
  // Edits and locked tools from several threads: each apply sees the state
  // of the one before it, so the undo count grows by exactly one per byte.
  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string src = "set " + std::to_string(t * kRounds + i) + " 42";
        auto r = svc_->QuillmoraRunTool("patch-apply", Params(R"({"source":")" + src + R"("})"));
        EXPECT_TRUE(r.has_value());
        EXPECT_TRUE(svc_->QuillmoraRunTool("hex", Params(R"({"bytes":64})")).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  auto st = svc_->QuillmoraState();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->as_record().Find("undoLen")->as_int(), kThreads * kRounds);
}

// ---- rangeBytes ----

TEST_F(ToolsTest, RangeBytesClampsToTheDocument) {
  Load("0123456789");
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t start, length;
    std::string want;  // the bytes, or "error: ..."
  } cases[] = {
      {0, -1, "0123456789"},
      {-5, 3, "012"},
      {-5, -1, "0123456789"},
      {2, -1, "23456789"},
      {8, 100, "89"},
      {3, kMax, "3456789"},
      {0, 0, ""},
      {10, 5, ""},
      {10, -1, ""},
      {11, 1, "error: range start out of bounds"},
      {kMax, kMax, "error: range start out of bounds"},
      {kMax, -1, "error: range start out of bounds"},
  };
  std::lock_guard lock(State().mu);
  for (const auto& c : cases) {
    auto r = rangeBytes(State(), c.start, c.length);
    const std::string got = r ? std::string(kit::AsText(*r)) : "error: " + r.error().message();
    EXPECT_EQ(got, c.want) << c.start << " " << c.length;
  }
}

// ---- "hex" ----

TEST_F(ToolsTest, HexRowsWithDefaultsAndParameters) {
  std::string data;
  for (int i = 0; i < 2000; ++i) data.push_back(static_cast<char>(i & 0xff));
  Load(data);
  auto rows = Ok("hex").as_map().at("rows").as_array();
  ASSERT_EQ(rows.size(), 64u);  // 1024 bytes, 16 a row
  EXPECT_EQ(Enc(rows[2]),
            R"({"ascii":" !\"#$%\u0026'()*+,-./","bytes":["20","21","22","23","24","25","26","27","28","29","2a","2b","2c","2d","2e","2f"],)"
            R"("hex":"20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f","offset":32})");
  auto some = Ok("hex", R"({"start":"0x7c","bytes":10,"width":"8"})").as_map().at("rows").as_array();
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(Enc(some[0]), R"({"ascii":"|}~.....","bytes":["7c","7d","7e","7f","80","81","82","83"],)"
                          R"("hex":"7c 7d 7e 7f 80 81 82 83","offset":124})");
  EXPECT_EQ(some[1].as_map().at("offset").as_int(), 132);
  // Past the end or before the start: no rows, and no error.
  EXPECT_EQ(Run("hex", R"({"start":5000})"), R"({"rows":[]})");
  EXPECT_EQ(Run("hex", R"({"start":-1})"), R"({"rows":[]})");
  // The last row stops at the end of the document.
  auto tail = Ok("hex", R"({"start":1990})").as_map().at("rows").as_array();
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].as_map().at("bytes").as_array().size(), 10u);
}

// ---- "transform" ----

std::string Previews(const json::Value& r) {
  std::string out;
  for (const auto& m : r.as_map().at("results").as_array()) {
    out += std::to_string(m.as_map().at("step").as_int()) + ":" +
           std::to_string(m.as_map().at("length").as_int()) + ":" + m.as_map().at("preview").as_text() + "|";
  }
  return out;
}

TEST_F(ToolsTest, TransformPipelines) {
  Load(std::string("\x00\x01\x02" "ABC", 6));
  // The default pipeline: the input and its hex.
  EXPECT_EQ(Run("transform"),
            R"({"results":[{"length":6,"preview":"00 01 02 41 42 43","step":0},)"
            R"({"length":12,"preview":"000102414243","step":1}],"steps":[{"Op":"hex.encode","Arg":""}]})");
  // hex | unhex gives the input back, leading zero bytes included.
  EXPECT_EQ(Previews(Ok("transform", R"({"pipeline":"hex | unhex"})")),
            "0:6:00 01 02 41 42 43|1:12:000102414243|2:6:00 01 02 41 42 43|");
  // Aliases are replaced by full names; words after the first form the
  // argument, joined by single blanks.
  auto r = Ok("transform", R"({"pipeline":" b64 |unb64| url|unurl |  xor   k   e |caesar\t3"})");
  EXPECT_EQ(Enc(r.as_map().at("steps")),
            R"([{"Op":"base64.encode","Arg":""},{"Op":"base64.decode","Arg":""},{"Op":"url.encode","Arg":""},)"
            R"({"Op":"url.decode","Arg":""},{"Op":"xor","Arg":"k e"},{"Op":"caesar","Arg":"3"}])");
  EXPECT_EQ(Enc(Ok("transform", R"({"pipeline":"base64|unbase64|hex"})").as_map().at("steps")),
            R"([{"Op":"base64.encode","Arg":""},{"Op":"base64.decode","Arg":""},{"Op":"hex.encode","Arg":""}])");
  // Nothing but blanks and bars: no steps, one result.
  EXPECT_EQ(Run("transform", R"({"pipeline":" | |  ||"})"),
            R"({"results":[{"length":6,"preview":"00 01 02 41 42 43","step":0}],"steps":[]})");
  // A range of the document; a pipeline given as a number is its text.
  EXPECT_EQ(Previews(Ok("transform", R"({"start":3,"length":2,"pipeline":"rot13|atbash"})")),
            "0:2:AB|1:2:NO|2:2:ML|");
}

TEST_F(ToolsTest, TransformErrorsDropEveryResult) {
  Load("attack at dawn");
  struct Case {
    std::string params, want;
  } cases[] = {
      {R"({"pipeline":"Rot13"})", "error: unknown op: Rot13"},
      {R"({"pipeline":"B64"})", "error: unknown op: B64"},  // aliases are exact too
      {R"({"pipeline":"rot13 | xor"})", "error: empty key"},
      {R"({"pipeline":"xor hex:0"})", "error: encoding/hex: odd length hex string"},
      {R"({"pipeline":"unb64"})", "error: not valid base64"},
      {R"({"pipeline":"inflate"})", "error: no decompression succeeded"},
      {R"({"pipeline":"hex | unhex | unurl | url.decode"})", "ok"},
      {R"({"start":15})", "error: range start out of bounds"},
      {R"({"start":14})", "ok"},
  };
  for (const auto& c : cases) {
    const std::string got = Run("transform", c.params);
    EXPECT_EQ(got.starts_with("error: ") ? got : "ok", c.want) << c.params;
  }
  std::string many = "rot13";
  for (int i = 1; i < 257; ++i) many += "|rot13";
  EXPECT_EQ(Run("transform", R"({"pipeline":")" + many + R"("})"), "error: transform pipeline exceeds 256 steps");
  EXPECT_NE(Run("transform", R"({"pipeline":")" + many.substr(6) + R"("})").substr(0, 6), "error:");
}

TEST_F(ToolsTest, TransformReadLengths) {
  LoadZeros((8 << 20) + 100);
  auto inputLength = [&](const std::string& params) {
    auto r = Ok("transform", params);
    return r.is_null() ? -1 : r.as_map().at("results").as_array()[0].as_map().at("length").as_int();
  };
  const std::string noSteps = R"("pipeline":"")";
  EXPECT_EQ(inputLength("{" + noSteps + "}"), 1 << 20);
  EXPECT_EQ(inputLength(R"({"length":8388608,)" + noSteps + "}"), 8 << 20);
  EXPECT_EQ(inputLength(R"({"length":8388609,)" + noSteps + "}"), 1 << 20);
  EXPECT_EQ(inputLength(R"({"length":0,)" + noSteps + "}"), 0);
  EXPECT_EQ(inputLength(R"({"length":-7,)" + noSteps + "}"), 1 << 20);
  // Near the end, the default stops at the end of the document.
  EXPECT_EQ(inputLength(R"({"start":8388558,)" + noSteps + "}"), 150);
  // A negative start counts from 0 and its default length grows by as much,
  // then is cut to the document.
  EXPECT_EQ(inputLength(R"({"start":-10,)" + noSteps + "}"), (1 << 20));
  // Each result keeps only a preview of at most 2048 bytes.
  auto r = Ok("transform", R"({"length":5000,"pipeline":"hex"})");
  const auto& res = r.as_map().at("results").as_array();
  EXPECT_EQ(res[0].as_map().at("preview").as_text().size(), 2048u * 3 - 1);  // hex pairs
  EXPECT_EQ(res[1].as_map().at("length").as_int(), 10000);
  EXPECT_EQ(res[1].as_map().at("preview").as_text(), std::string(2048, '0'));
}

TEST(Preview, PrintableShareDecidesTextOrHex) {
  auto P = [](std::string_view s) { return previewQuillmoraBytes(kit::AsBytes(s)); };
  EXPECT_EQ(P(""), "");
  EXPECT_EQ(P("abcdef\x01"), "61 62 63 64 65 66 01");  // 600 / 7 = 85: hex
  EXPECT_EQ(P("abcdef\x01\x02\x03\x04\x05\x06\x07"), "61 62 63 64 65 66 01 02 03 04 05 06 07");
  EXPECT_EQ(P("a\tb\r\nc\x7e "), "a\tb\r\nc\x7e ");
  std::string hundred(86, 'x');
  hundred += std::string(14, '\x7f');
  EXPECT_EQ(P(hundred), hundred);  // 86 of 100: text, as it is
  hundred[0] = '\x80';
  EXPECT_EQ(P(hundred).substr(0, 6), "80 78 ");
  EXPECT_TRUE(isMostlyQuillmoraText(kit::AsBytes(std::string_view("ok"))));
  EXPECT_FALSE(isMostlyQuillmoraText({}));
  // Only the first 2048 bytes count, for the test and for the text.
  std::string mixed(2048, 'a');
  mixed += std::string(4000, '\xff');
  EXPECT_EQ(P(mixed), std::string(2048, 'a'));
}

TEST(TransformPipelineText, SplitTrimAndAliases) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "[]"},
      {"|", "[]"},
      {"hex", R"([{"Op":"hex.encode","Arg":""}])"},
      {"unhex", R"([{"Op":"hex.decode","Arg":""}])"},
      {"b64|base64|unb64|unbase64", R"([{"Op":"base64.encode","Arg":""},{"Op":"base64.encode","Arg":""},)"
                                    R"({"Op":"base64.decode","Arg":""},{"Op":"base64.decode","Arg":""}])"},
      {"url|unurl", R"([{"Op":"url.encode","Arg":""},{"Op":"url.decode","Arg":""}])"},
      {"Hex|HEX", R"([{"Op":"Hex","Arg":""},{"Op":"HEX","Arg":""}])"},
      {"vigenere.enc  LE  MON ", R"([{"Op":"vigenere.enc","Arg":"LE MON"}])"},
      {"xor hex", R"([{"Op":"xor","Arg":"hex"}])"},  // only the operation word is an alias
      {"inflate raw||inflate", R"([{"Op":"inflate","Arg":"raw"},{"Op":"inflate","Arg":""}])"},
  };
  for (const auto& c : cases) {
    std::string got;
    json::Writer w(got);
    w.BeginArray();
    for (const auto& s : parseQuillmoraTransformPipeline(c.text)) wire::WriteTransformStep(w, s);
    w.EndArray();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// ---- "patch-plan" and "patch-apply" ----

TEST_F(ToolsTest, PatchPlanListsAndChangesNothing) {
  Load(std::string(100, 'z'));
  EXPECT_EQ(Run("patch-plan"), R"({"plan":[]})");
  EXPECT_EQ(Run("patch-plan", R"({"source":""})"), R"({"plan":[]})");
  EXPECT_EQ(Run("patch-plan", R"({"source":"# nothing\n\n"})"), R"({"plan":[]})");
  EXPECT_EQ(Run("patch-plan", R"({"source":"SET 0x10 de ad\nfill 0 4 ff\nxor 1 2 hex:0102\ncopy 0 4 96"})"),
            R"({"plan":[{"length":2,"line":1,"offset":16,"op":"set"},)"
            R"({"byte":255,"length":4,"line":2,"offset":0,"op":"fill"},)"
            R"({"keyLen":2,"length":2,"line":3,"offset":1,"op":"xor"},)"
            R"({"dst":96,"length":4,"line":4,"op":"copy","src":0}]})");
  // A faulty script is its error, never an empty or partial plan.
  EXPECT_EQ(Run("patch-plan", R"({"source":"fill 0 1 1\n\n# c\nfill 0 4 256"})"), "error: line 4: not a byte");
  EXPECT_EQ(Run("patch-plan", R"({"source":"poke"})"), R"(error: line 1: unknown op "poke")");
  EXPECT_EQ(Run("patch-plan", R"({"source":"xor 0 1 hex:"})"), "error: line 1: empty key");
  // A source sent as a number is its text: "1e+06" is an unknown op.
  EXPECT_EQ(Run("patch-plan", R"({"source":1000000})"), R"(error: line 1: unknown op "1e+06")");
  auto st = svc_->QuillmoraState();
  EXPECT_FALSE(st->as_record().Find("dirty")->as_bool());
  EXPECT_EQ(st->as_record().Find("undoLen")->as_int(), 0);
}

TEST_F(ToolsTest, PatchApplyReturnsTheNewStateAndUndoRestores) {
  Load("0123456789abcdef0123456789abcdef");
  auto r = Ok("patch-apply", R"({"source":"set 0 ff fe\nfill 4 2 0x41\nxor 8 2 hex:01\ncopy 0 2 30"})");
  ASSERT_FALSE(r.is_null());
  const json::Value& st = r.as_map().at("state");
  EXPECT_TRUE(st.as_record().Find("dirty")->as_bool());
  EXPECT_EQ(st.as_record().Find("undoLen")->as_int(), 2 + 2 + 2 + 2);
  EXPECT_EQ(st.as_record().Find("redoLen")->as_int(), 0);
  const auto& rows = st.as_record().Find("previewHex")->as_array();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].as_map().at("hex").as_text(), "ff fe 32 33 41 41 36 37");
  EXPECT_EQ(rows[1].as_map().at("hex").as_text(), "39 38 61 62 63 64 65 66");
  EXPECT_EQ(rows[3].as_map().at("ascii").as_text(), "89abcd..");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(svc_->QuillmoraUndo().has_value());
  auto back = svc_->QuillmoraState();
  EXPECT_FALSE(back->as_record().Find("dirty")->as_bool());
  EXPECT_EQ(back->as_record().Find("redoLen")->as_int(), 8);
  EXPECT_EQ(back->as_record().Find("previewHex")->as_array()[0].as_map().at("ascii").as_text(), "01234567");

  // A script whose later line fails its check changes nothing at all.
  EXPECT_EQ(Run("patch-apply", R"({"source":"fill 0 4 1\ncopy 0 10 30"})"), "error: line 2: out of range");
  auto same = svc_->QuillmoraState();
  EXPECT_FALSE(same->as_record().Find("dirty")->as_bool());
  EXPECT_EQ(same->as_record().Find("redoLen")->as_int(), 8);  // not even the redo list
  // An empty script applies nothing and answers the state.
  auto none = Ok("patch-apply");
  EXPECT_EQ(none.as_map().at("state").as_record().Find("undoLen")->as_int(), 0);
}

}  // namespace
}  // namespace quillmora::api
