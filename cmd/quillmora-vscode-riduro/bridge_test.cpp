/*
 * Drives the bridge's functions directly, without a socket: argument lists go through callService,
 * request bodies through decodeLimitedJSON on a PieceBody that hands them over in chosen sizes,
 * and answers through rpcReply and writeJSON. A reply then shows up either in Response::body or in
 * Response::stream, and the streamed ones are drained into a string and compared with the same
 * answer encoded another way. Bodies that report their own destruction through a promise let the
 * reply tests check when, and on which thread, an answer is freed. The reply ceiling is state
 * shared by the whole process, so a test that lowers it puts it back before it checks anything.
 */
#include "bridge.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "list_items.h"
#include "piece_body.h"
#include "quillmora/binfmt/checksum.h"
#include "quillmora/kit/limits.h"
#include "quillmora/testkit/builders.h"
#include "quillmora/testkit/json.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::riduro {
namespace {

using testkit::Enc;

// Gives the arguments as the dispatch receives them, still undecoded values. It uses EXPECT and an
// early return because gtest's ASSERT macros only work in functions returning void; bad list text
// therefore fails the test but still calls the method, with no arguments.
std::vector<json::Value> ArgsOf(std::string_view list) {
  auto d = json::DecodeFirst(list);
  EXPECT_TRUE(d.has_value()) << list;
  if (!d) return {};
  return d->value.as_array();
}

// Runs a call that is meant to fail and hands back its message. An unexpected success is recorded
// with the encoded result, and the empty text returned then also differs from the texts the
// callers expect.
std::string CallError(api::Service& svc, const std::string& method, std::string_view args) {
  auto r = callService(svc, method, ArgsOf(args));
  if (r) {
    ADD_FAILURE() << method << " " << args << " succeeded: " << Enc(*r);
    return {};
  }
  return r.error().message();
}

// One file holding content in a directory of its own, gone with the object.
class TempFile {
 public:
  explicit TempFile(std::string_view content, const std::string& name = "doc.bin")
      : path_(dir_.Write(name, content)) {}
  const std::string& path() const { return path_; }

 private:
  // Must stay declared before path_: members are initialised in declaration order, and path_ is
  // set from dir_.Write. Having a directory per object also lets two TempFiles with the same
  // default name live side by side in one test.
  testkit::TempDir dir_{"riduro_bridge"};
  std::string path_;
};

TEST(OperationTable, NamesAndParameterKinds) {
  using K = ParamKind;
  const std::vector<std::pair<std::string_view, std::vector<K>>> want = {
      {"QuillmoraLoadFile", {K::Text, K::Bool}},
      {"QuillmoraState", {}},
      {"QuillmoraSetByte", {K::Int64, K::Text}},
      {"QuillmoraUndo", {}},
      {"QuillmoraRedo", {}},
      {"QuillmoraRevert", {}},
      {"QuillmoraOpenFile", {}},
      {"QuillmoraOpenCompare", {}},
      {"QuillmoraRunTool", {K::Text, K::Map}},
      {"QuillmoraSaveWorking", {}},
      {"QuillmoraSaveWorkingToPath", {K::Text}},
      {"QuillmoraExportJSON", {K::Text, K::Map}},
      {"QuillmoraExportRange", {K::Text, K::Int64, K::Int64}},
      {"QuillmoraExportRangeToPath", {K::Text, K::Int64, K::Int64}},
  };
  // The table's order is not checked. Equal sizes, together with finding each of the distinct
  // wanted names, rule out an extra or a missing operation.
  auto ops = serviceOperations();
  ASSERT_EQ(ops.size(), want.size());
  for (const auto& [name, params] : want) {
    auto it = std::find_if(ops.begin(), ops.end(), [&](const Operation& o) { return o.name == name; });
    ASSERT_NE(it, ops.end()) << name;
    EXPECT_EQ(it->params, params) << name;
  }
}

TEST(CallService, ChecksInOrderWithTheirTexts) {
  // No file is ever loaded here, so a row whose arguments decode correctly ends in the operation's
  // own error, which shows that decoding was passed.
  api::Service svc;
  // Rows often break two rules at once to fix which one answers. A blank name wins over a surplus
  // argument, an unknown name over the argument count, the count over decoding, and argument 0
  // over argument 1. The integer rows show that the literal's form counts: 1e3 is refused although
  // its value is whole, and 9223372036854775808 is one more than a signed 64-bit integer holds.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "[]", "method is required"},
      {" \t\n", "[1]", "method is required"},
      {"\u2003", "[]", "method is required"},  // Unicode white space counts
      {" QuillmoraState", "[]", "unsupported service method \" QuillmoraState\""},
      {"quillmoraState", "[]", "unsupported service method \"quillmoraState\""},
      {"SetContext", "[null]", "unsupported service method \"SetContext\""},
      {"QuillmoraNope", "[1,2,3]", "unknown service method \"QuillmoraNope\""},
      {"QuillmoraState ", "[]", "unknown service method \"QuillmoraState \""},
      {"QuillmoraState", "[1]", "QuillmoraState expects 0 args, got 1"},
      {"QuillmoraLoadFile", "[\"x\"]", "QuillmoraLoadFile expects 2 args, got 1"},
      {"QuillmoraExportRangeToPath", "[]", "QuillmoraExportRangeToPath expects 3 args, got 0"},
      {"QuillmoraSetByte", "[\"0\",\"ff\"]", "decode arg 0: "},
      {"QuillmoraSetByte", "[1.5,\"ff\"]", "decode arg 0: "},
      {"QuillmoraSetByte", "[1e3,\"ff\"]", "decode arg 0: "},
      {"QuillmoraSetByte", "[9223372036854775808,\"ff\"]", "decode arg 0: "},
      {"QuillmoraSetByte", "[0,255]", "decode arg 1: "},
      {"QuillmoraLoadFile", "[\"/x\",\"true\"]", "decode arg 1: "},
      {"QuillmoraLoadFile", "[7,\"true\"]", "decode arg 0: "},  // the first failure decides
      {"QuillmoraRunTool", "[\"hex\",[]]", "decode arg 1: "},
      {"QuillmoraExportJSON", "[\"n\",\"x\"]", "decode arg 1: "},
      // Decoded fine, then the operation's own failure.
      {"QuillmoraSetByte", "[null,\"ff\"]", "open a file first"},
      {"QuillmoraUndo", "[]", "open a file first"},
      {"QuillmoraOpenFile", "[]", "application context not set"},
      {"QuillmoraOpenCompare", "[]", "application context not set"},
  };
  for (const auto& [method, args, want] : cases) {
    std::string got = CallError(svc, method, args);
    // A wanted text ending in ": " is only a prefix, and the decoder's reason must follow it.
    // "decode arg 0: " has 14 characters, so a message of exactly those 14 fails the size test.
    if (want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(want) && got.size() > want.size()) << method << args << " -> " << got;
    } else {
      EXPECT_EQ(got, want) << method << args;
    }
  }
}

// The steps depend on each other: the load, whose null flag reads as false, opens the file that
// the later calls edit, save and inspect.
TEST(CallService, NullArgumentsTakeZeroValuesAndResultsPassThrough) {
  TempFile f("0123456789");
  api::Service svc;
  auto loaded = callService(svc, "QuillmoraLoadFile", ArgsOf("[\"" + f.path() + "\",null]"));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // A null offset is offset 0.
  auto set = callService(svc, "QuillmoraSetByte", ArgsOf("[null,\"41\"]"));
  ASSERT_TRUE(set.has_value()) << set.error().message();
  // The text "41" is a hex byte, the letter A, and replaces the "0" at offset 0. The first row of
  // the ten-byte file then reads A1234567.
  const std::string s = Enc(*set);
  EXPECT_NE(s.find("\"ascii\":\"A1234567\""), std::string::npos) << s;  // rows of 8
  EXPECT_NE(s.find("\"dirty\":true"), std::string::npos) << s;
  // A text result is sent as a JSON string.
  TempFile out("");
  auto saved = callService(svc, "QuillmoraSaveWorkingToPath", ArgsOf("[\"" + out.path() + "\"]"));
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(saved->kind(), json::Value::Kind::Text);
  // The map parameter: null reads as an absent map.
  auto hex = callService(svc, "QuillmoraRunTool", ArgsOf("[\"hex\",null]"));
  EXPECT_TRUE(hex.has_value()) << hex.error().message();
}

// Covers the step between JSON decoding and dispatch. A body of {} or null is accepted here and
// leaves the method empty, which callService in turn answers with "method is required".
TEST(RequestDecoding, MemberNamesWithoutCaseAndNullArgs) {
  struct Case {
    std::string body;
    std::string method;
    size_t nargs;
    std::string error;  // prefix; empty when decoding succeeds
  };
  const std::vector<Case> cases = {
      {R"({"method":"QuillmoraState","args":[]})", "QuillmoraState", 0, ""},
      {R"({"METHOD":"M","ArGs":[1,{"a":2}]})", "M", 2, ""},
      {R"({"method":"M","args":null})", "M", 0, ""},
      {R"({"method":"M"})", "M", 0, ""},
      {R"({"method":"A","Method":"B"})", "B", 0, ""},  // the last one wins
      {R"({"method":"A","other":{"deep":[1,2]}})", "A", 0, ""},
      {R"({})", "", 0, ""},
      {R"(null)", "", 0, ""},
      {R"({"method":3})", "", 0, "json: cannot unmarshal"},
      {R"({"method":"M","args":{}})", "", 0, "json: cannot unmarshal"},
      {R"({"method":"M","args":"x"})", "", 0, "json: cannot unmarshal"},
      {R"([1])", "", 0, "json: cannot unmarshal"},
      {R"("text")", "", 0, "json: cannot unmarshal"},
  };
  for (const auto& c : cases) {
    auto d = json::DecodeFirst(c.body);
    ASSERT_TRUE(d.has_value()) << c.body;
    // A fresh request for each row, so that a method or arguments left by an earlier row cannot
    // satisfy the checks of this one.
    rpcRequest req;
    auto st = decodeRPCRequest(d->value, req);
    // An empty error text marks a row that must decode. For the other rows the method and nargs
    // columns are not looked at; only the start of the message is compared.
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << c.body << ": " << st.error().message();
      EXPECT_EQ(req.Method, c.method) << c.body;
      EXPECT_EQ(req.Args.size(), c.nargs) << c.body;
    } else {
      ASSERT_FALSE(st.has_value()) << c.body;
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << c.body << ": " << st.error().message();
    }
  }
}

// The decoder does not know which operation the arguments are for, so it may not turn numbers into
// integers or reals. Keeping the literal is what lets the dispatch later take 12 for an Int64
// parameter and refuse 1e3 or 1.5.
TEST(RequestDecoding, ArgumentsStayRawUntilTheirTypeIsKnown) {
  auto d = json::DecodeFirst(R"({"method":"QuillmoraSetByte","args":[12,"ff"]})");
  ASSERT_TRUE(d.has_value());
  rpcRequest req;
  ASSERT_TRUE(decodeRPCRequest(d->value, req).has_value());
  ASSERT_EQ(req.Args.size(), 2u);
  EXPECT_EQ(req.Args[0].kind(), json::Value::Kind::Number);
  EXPECT_EQ(req.Args[0].as_number_text(), "12");
}

// {"method":"QuillmoraState","pad":"xxx..."} of exactly n bytes.
std::string PaddedRequest(size_t n) {
  // Head and tail take 34 and 2 bytes, so n must be at least 36; below that the unsigned
  // subtraction wraps and the string constructor throws. For n = 1048576 the padding is 1048540
  // bytes long and the closing brace is the last byte inside the limit.
  const std::string head = R"({"method":"QuillmoraState","pad":")";
  const std::string tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// Compares the outcome for values that end before, at and after the limit. An object is finished
// by its own closing brace, so one ending exactly at the limit passes whatever follows. A number
// has no such mark: one that fills the limit passes the size check only if the body ends there
// too.
TEST(LimitedBody, FirstValueMustEndWithinTheLimit) {
  const std::string too_large = "http: request body too large";
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: decodes with method QuillmoraState
  };
  // The wanted error tells which stage refused the body. "json: cannot unmarshal" means the first
  // value was found within the limit and then rejected for not being a request, as with "80h...",
  // where the number 80 ends at the h. The too-large text means that no end was found in time, as
  // with "1e555...", where digits keep arriving up to the limit.
  const std::vector<Case> cases = {
      {"empty", "", "EOF"},
      {"blanks", " \r\n\t ", "EOF"},
      {"two objects", R"({"method":"QuillmoraState"} {"method":"QuillmoraUndo"})", ""},
      {"object then junk", R"({"method":"QuillmoraState"}]]]garbage)", ""},
      {"cut object", R"({"method":"QuillmoraState")", "unexpected EOF"},
      {"syntax error", R"({"method" 1})", "invalid character"},
      {"braces inside strings", R"({"method":"QuillmoraState","x":"}]\"}"})", ""},
      {"ends at the limit", PaddedRequest(kRPCBodyLimit), ""},
      {"ends at the limit, more follows", PaddedRequest(kRPCBodyLimit) + std::string(70000, ' '), ""},
      {"ends one past the limit", PaddedRequest(kRPCBodyLimit + 1), too_large},
      {"blanks past the limit", std::string(kRPCBodyLimit + 10, ' '), too_large},
      {"syntax error early in a long body", "{x" + std::string(2 * kRPCBodyLimit, ' '),
       "invalid character"},
      // A number's end is known only from the byte after it.
      {"number filling the limit, more follows", std::string(kRPCBodyLimit, '1') + " ", too_large},
      {"number filling the whole body", std::string(kRPCBodyLimit, '1'), "json: cannot unmarshal"},
      {"number then a blank", "12 " + std::string(kRPCBodyLimit, ' '), "json: cannot unmarshal"},
      // A value ends where the decoder ends it, even when bytes that could
      // belong to some other value follow it up to the limit.
      {"number then letters", "80h" + std::string(kRPCBodyLimit, 'o'), "json: cannot unmarshal"},
      {"number then digits after a sign", "1-" + std::string(kRPCBodyLimit, '2'), "json: cannot unmarshal"},
      {"zero then digits", "0" + std::string(kRPCBodyLimit, '2'), "json: cannot unmarshal"},
      {"literal then letters", "truex" + std::string(kRPCBodyLimit, 'x'), "json: cannot unmarshal"},
      {"exponent filling the limit", "1e" + std::string(kRPCBodyLimit, '5'), too_large},
      {"bad literal early", "nul1" + std::string(kRPCBodyLimit, ' '), "invalid character"},
  };
  // The sizes place the limit differently against the pieces. 65536 divides 1048576 exactly, so
  // the limit falls on a boundary after 16 pieces. With 4093, 256 pieces give 1047808 bytes and
  // the next one straddles the limit, 768 bytes of it inside. Pieces of 7 cut the short bodies in
  // the middle of names and literals.
  for (size_t piece : {size_t{1} << 20, size_t{65536}, size_t{4093}, size_t{7}}) {
    for (const auto& c : cases) {
      // In effect this skips only the long bodies at piece size 7, where a mebibyte would arrive
      // in about 150000 reads. Long rows thus run at three sizes and short ones at four.
      if (piece < 4096 && c.body.size() > 100000 && piece != 4093) continue;
      PieceBody body(c.body, piece);
      rpcRequest req;
      auto st = decodeLimitedJSON(body, req);
      if (c.error.empty()) {
        ASSERT_TRUE(st.has_value()) << c.name << " piece " << piece << ": " << st.error().message();
        EXPECT_EQ(req.Method, "QuillmoraState") << c.name;
      } else {
        ASSERT_FALSE(st.has_value()) << c.name << " piece " << piece;
        EXPECT_TRUE(st.error().message().starts_with(c.error))
            << c.name << " piece " << piece << ": " << st.error().message();
      }
    }
  }
}

TEST(LimitedBody, StopsReadingOnceTheFirstValueHasEnded) {
  // Nothing past the piece holding the closing brace is read.
  std::string body = R"({"method":"QuillmoraState"})" + std::string(10 * kRPCBodyLimit, ' ');
  PieceBody fake(body, 4096);
  rpcRequest req;
  ASSERT_TRUE(decodeLimitedJSON(fake, req).has_value());
  // The request is 27 bytes long and so ends inside the first piece. One more read would make this
  // 8192, and reading up to the limit would make it 1048576.
  EXPECT_EQ(fake.consumed(), 4096u);
}

// Checks exact bytes, including the closing newline, which counts towards a reply's length.
// Escaping changes that length as well: the 8 UTF-8 bytes of the text with markup and U+2028
// become 26 between the quotes, four of its characters taking six bytes each.
TEST(Replies, ResultOrErrorAndEscapes) {
  EXPECT_EQ(writeJSON(rpcReply(json::Value(nullptr))).body, "{\"result\":null}\n");
  EXPECT_EQ(writeJSON(rpcReply(json::Value(""))).body, "{\"result\":\"\"}\n");
  EXPECT_EQ(writeJSON(rpcReply(kit::Fail("boom"))).body, "{\"error\":\"boom\"}\n");
  EXPECT_EQ(writeJSON(rpcReply(json::Value("a<b>&\u2028"))).body,
            "{\"result\":\"a\\u003cb\\u003e\\u0026\\u2028\"}\n");
  Response r = writeJSON(json::Value(true));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
}

TEST(Replies, NonFiniteRealIsAnsweredWithTheEncoderError) {
  const std::vector<std::pair<double, std::string>> cases = {
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [d, word] : cases) {
    json::Map m;
    m.emplace("x", d);
    Response r = writeJSON(rpcReply(json::Value(std::move(m))));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    // The whole body is compared, so no part of the result begun before the bad number may remain
    // in front of the error. The status stays 200, since a failed call is reported inside the
    // reply and not by the HTTP status.
    EXPECT_EQ(r.body, "{\"error\":\"json: unsupported value: " + word + "\"}\n");
  }
}

TEST(Paths, CleanForm) {
  // A ".." removes the element before it and does nothing at the root, so "/a/b/../../.." loses b,
  // then a, and ends as "/". Only whole elements count: "a.b" and "..c" are ordinary names. A
  // trailing slash survives, as in "/a/./", but "/a/b/.." has none and gives "/a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/health", "/health"}, {"//health", "/health"},     {"/./rpc", "/rpc"},
      {"/a/../rpc", "/rpc"},  {"/../rpc", "/rpc"},         {"/rpc/", "/rpc/"},
      {"/rpc//", "/rpc/"},    {"/", "/"},                  {"", "/"},
      {"/a/b/..", "/a"},      {"/a/./", "/a/"},            {"///", "/"},
      {"/..", "/"},           {"/a/b/../../..", "/"},      {"/a.b/..c", "/a.b/..c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
  // Escaping works on bytes: é is two bytes in UTF-8 and becomes two escapes. The percent sign has
  // to be escaped too, or a path that was already decoded would read back as a different one; the
  // slashes stay as separators.
  EXPECT_EQ(escapePath("/a b/%/é"), "/a%20b/%25/%C3%A9");
}

TEST(Auth, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("Bearer abc", "Bearer abc"));
  EXPECT_FALSE(constantTimeEqual("Bearer abd", "Bearer abc"));
  // A comparison over just the shorter length would take this prefix for a match, and the empty
  // text on the next line as well.
  EXPECT_FALSE(constantTimeEqual("Bearer ab", "Bearer abc"));
  EXPECT_FALSE(constantTimeEqual("", "Bearer abc"));
  EXPECT_TRUE(constantTimeEqual("", ""));
}

// Leaves the body pointer null, so it suits only requests that are answered before a body is read.
// A POST to /rpc with the right token is not such a request.
Request Req(std::string method, std::string path, std::string authz) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.authorization = std::move(authz);
  return r;
}

TEST(Routing, AuthMethodAndPaths) {
  riduroApp app(api::NewQuillmoraService(), "t0k");
  struct Case {
    std::string method, path, authz;
    int status;
    std::string body;
  };
  // The rows fix the order of the checks. An unclean path is redirected and an unknown one gets
  // 404 without a token being asked for; on the two exact paths the token comes next, and only
  // then the method, so GET /rpc gives 401 without a token and 405 with it. Methods are compared
  // with their case, hence 405 for "post", while /health answers even BREW.
  const std::vector<Case> cases = {
      {"GET", "/health", "Bearer t0k", 200, "{\"ok\":true}\n"},
      {"BREW", "/health", "Bearer t0k", 200, "{\"ok\":true}\n"},
      {"GET", "/health", "", 401, "unauthorised\n"},
      {"GET", "/health", "bearer t0k", 401, "unauthorised\n"},
      {"GET", "/health", "Bearer  t0k", 401, "unauthorised\n"},
      {"GET", "/health", "Bearer T0K", 401, "unauthorised\n"},
      {"GET", "/rpc", "", 401, "unauthorised\n"},
      {"GET", "/rpc", "Bearer t0k", 405, "method not allowed\n"},
      {"post", "/rpc", "Bearer t0k", 405, "method not allowed\n"},
      {"GET", "/health/", "Bearer t0k", 404, "404 page not found\n"},
      {"GET", "/rpc/", "", 404, "404 page not found\n"},
      {"GET", "/", "", 404, "404 page not found\n"},
      {"GET", "//health", "", 301, "<a href=\"/health\">Moved Permanently</a>.\n\n"},
      {"POST", "/a/../rpc", "", 301, ""},
  };
  for (const auto& c : cases) {
    Request r = Req(c.method, c.path, c.authz);
    Response res = app.Serve(r);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    if (c.status == 401 || c.status == 404 || c.status == 405) {
      EXPECT_EQ(res.content_type, "text/plain; charset=utf-8");
      EXPECT_TRUE(res.nosniff);
    }
  }
  // A redirect must not lose the query: the path is cleaned, and the raw query text is put back
  // behind it unchanged.
  Request r = Req("GET", "/./health", "");
  r.query = "a=1&b";
  r.has_query = true;
  EXPECT_EQ(app.Serve(r).location, "/health?a=1&b");
}

TEST(Flags, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;             // exit status when parsing stops the process
    std::string listen;     // when it goes on
    std::string err_start;  // start of the message on standard error
  };
  // Status -1 marks command lines that let the process go on. A repeated flag takes its last
  // value, and "-listen=" sets an empty address instead of keeping the default. Messages name an
  // unknown flag with one dash and without its value, so "--nope=1" is reported as -nope.
  const std::vector<Case> cases = {
      {{}, -1, "127.0.0.1:0", ""},
      {{"-listen", "127.0.0.1:9"}, -1, "127.0.0.1:9", ""},
      {{"--listen", "[::1]:0"}, -1, "[::1]:0", ""},
      {{"-listen=:80"}, -1, ":80", ""},
      {{"--listen=a:1", "-listen", "b:2"}, -1, "b:2", ""},
      {{"-listen", "-x"}, -1, "-x", ""},  // a value is taken as it is
      {{"-listen="}, -1, "", ""},
      {{"extra", "-nope"}, -1, "127.0.0.1:0", ""},  // options end at the first argument
      {{"--", "-nope"}, -1, "127.0.0.1:0", ""},
      {{"-", "-nope"}, -1, "127.0.0.1:0", ""},
      {{"-h"}, 0, "", "Usage of prog:\n"},
      {{"-help"}, 0, "", "Usage of prog:\n"},
      {{"--help"}, 0, "", "Usage of prog:\n"},
      {{"-nope"}, 2, "", "flag provided but not defined: -nope\nUsage of prog:\n"},
      {{"--nope=1"}, 2, "", "flag provided but not defined: -nope\n"},
      {{"-listen"}, 2, "", "flag needs an argument: -listen\n"},
      {{"---listen"}, 2, "", "bad flag syntax: ---listen\n"},
      {{"-=x"}, 2, "", "bad flag syntax: -=x\n"},
  };
  for (const auto& c : cases) {
    std::string err;
    auto out = parseFlags(c.args, "prog", err);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    if (c.status < 0) {
      ASSERT_TRUE(out.flags.has_value()) << label << err;
      EXPECT_EQ(out.flags->listen, c.listen) << label;
      EXPECT_EQ(err, "") << label;
    } else {
      EXPECT_FALSE(out.flags.has_value()) << label;
      EXPECT_EQ(out.exit_status, c.status) << label;
      EXPECT_TRUE(err.starts_with(c.err_start)) << label << err;
      // The usage text with the flag's description must follow in each stopping case, after a bad
      // flag as well as for help.
      EXPECT_NE(err.find("address for the localhost bridge (default \"127.0.0.1:0\")"), std::string::npos);
    }
  }
}

TEST(Process, StartupLineIsJSON) {
  EXPECT_EQ(startupLine("127.0.0.1:8080", "ab12"), "{\"addr\":\"127.0.0.1:8080\",\"token\":\"ab12\"}\n");
  // Texts the quoting of log lines would write in a form JSON does not read.
  for (std::string addr : {"[::1]:80", "h\x7f\x01st:1", "caf\xc3\xa9:2", "a\"b\\c<d>:3"}) {
    const std::string line = startupLine(addr, "t");
    ASSERT_TRUE(line.ends_with("\n")) << line;
    auto d = json::DecodeFirst(line);
    ASSERT_TRUE(d.has_value()) << line;
    // The value must end right before the final newline, so the line holds one JSON object and
    // nothing else, and a reader can take it line by line.
    EXPECT_EQ(d->end, line.size() - 1) << line;
    const json::Value* a = d->value.as_record().Find("addr");
    ASSERT_NE(a, nullptr) << line;
    EXPECT_EQ(a->as_text(), addr) << line;
  }
}

TEST(Process, TokenAndLogPrefix) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; i++) {
    // Four tokens of 32 random bytes each practically never repeat, so a smaller set at the end
    // points to a generator that returns the same bytes again. regex_match covers the whole text,
    // which also fixes the length at 64.
    auto t = randomToken();
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(std::regex_match(*t, std::regex("[0-9a-f]{64}"))) << *t;
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_TRUE(std::regex_match(logPrefix(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")))
      << logPrefix();
}

}  // namespace
}  // namespace quillmora::riduro

namespace quillmora::riduro {
namespace {

// Needs a reply that has a stream, so callers assert that first. Writing leaves the stream as it
// was, which lets a test call this twice on one reply and compare the results.
std::string Streamed(const Response& r) {
  std::string out;
  json::StringSink sink(out);
  EXPECT_TRUE(r.stream->WriteTo(sink));
  return out;
}

TEST(Replies, LargeRepliesAreCountedThenStreamed) {
  api::Reply reply = api::ListReply("items", Items(50000), WriteItem);
  // The expected text takes another route: the reply is turned into a value tree, encoded, and
  // wrapped by hand. Agreement shows that the list writer and the tree encoder escape and format
  // alike.
  const std::string tree = "{\"result\":" + Enc(json::Value(reply)) + "}\n";
  Response r = writeJSON(rpcReply(reply));
  ASSERT_NE(r.stream, nullptr);
  EXPECT_TRUE(r.body.empty());
  EXPECT_GT(r.stream->size(), kInlineReplyBytes);
  // The length the header announces is the length written, and the bytes
  // are those of the value tree of the same answer; writing twice gives the
  // same bytes again.
  const std::string body = Streamed(r);
  EXPECT_EQ(body.size(), r.stream->size());
  EXPECT_EQ(body, tree);
  EXPECT_EQ(Streamed(r), body);

  // A short one stays an inline body.
  Response small = writeJSON(rpcReply(api::ListReply("items", Items(3), WriteItem)));
  EXPECT_EQ(small.stream, nullptr);
  EXPECT_EQ(small.body,
            "{\"result\":{\"items\":[{\"offset\":0,\"score\":0,\"value\":\"item \\u003c0\\u003e \\ufffd\"},"
            "{\"offset\":4096,\"score\":0.5,\"value\":\"item \\u003c1\\u003e \\ufffd\"},"
            "{\"offset\":8192,\"score\":1,\"value\":\"item \\u003c2\\u003e \\ufffd\"}]}}\n");
}

// A large answer (a few MB of one text per record) that tells, when it is
// destroyed, on which thread.
class WitnessBody final : public api::ReplyBody {
 public:
  explicit WitnessBody(std::promise<std::thread::id>& gone) : gone_(gone) {}
  // A promise can be set only once, and a second set_value would throw out of a destructor and end
  // the process. The body must therefore be shared, never copied, and the promise must outlive it.
  ~WitnessBody() override { gone_.set_value(std::this_thread::get_id()); }
  // This class gives no WrittenSize, so its reply has to be encoded in full before its length is
  // known. The array takes 6180001 bytes: 60000 texts of 102 with their quotes, 59999 commas and
  // two brackets. That is well over kTrimAfterReplyBytes, which the freeing on another thread
  // depends on.
  void Write(json::Writer& w) const override {
    w.BeginArray();
    for (int i = 0; i < 60000; ++i) w.Text(std::string(100, static_cast<char>('a' + i % 26)));
    w.EndArray();
  }

 private:
  std::promise<std::thread::id>& gone_;
};

TEST(Replies, WhatALargeReplyWasWrittenFromIsFreedOnTheSide) {
  std::promise<std::thread::id> gone;
  auto freed = gone.get_future();
  auto body = std::make_shared<const WitnessBody>(gone);
  std::string want;
  {
    json::Writer w(want);
    w.BeginRecord();
    w.Key("result");
    body->Write(w);
    w.EndRecord();
    w.LineEnd();
  }
  ASSERT_GT(want.size(), kTrimAfterReplyBytes);
  // The move gives up the test's own reference. If it were kept, the body would not be destroyed
  // while the test waits for it below, and the wait would never end.
  Response r = writeJSON(rpcReply(api::Reply(std::move(body))));
  ASSERT_NE(r.stream, nullptr);
  // The bytes are those written into one text, whatever the blocks.
  EXPECT_EQ(r.stream->size(), want.size());
  EXPECT_EQ(Streamed(r), want);
  // Freed, and not by the thread that writes and sends the reply.
  EXPECT_NE(freed.get(), std::this_thread::get_id());

  // A short one is freed at once, where it was written.
  std::promise<std::thread::id> small_gone;
  auto small_freed = small_gone.get_future();
  class Small final : public api::ReplyBody {
   public:
    explicit Small(std::promise<std::thread::id>& g) : g_(g) {}
    ~Small() override { g_.set_value(std::this_thread::get_id()); }
    void Write(json::Writer& w) const override { w.Int(1); }

   private:
    std::promise<std::thread::id>& g_;
  };
  Response s = writeJSON(rpcReply(api::Reply(std::make_shared<const Small>(small_gone))));
  EXPECT_EQ(s.body, "{\"result\":1}\n");
  // Waiting for zero seconds only asks whether the body is already gone. It must be by the time
  // writeJSON returns, although the reply s is still alive.
  ASSERT_EQ(small_freed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(small_freed.get(), std::this_thread::get_id());
}

TEST(Replies, ANonFiniteRealDeepInAStreamIsFoundBeforeSending) {
  auto items = Items(50000);
  // The bad number sits in the last of the 50000 items, so it comes up only after nearly all of
  // the reply has been encoded. The answer must still be the short error, with no stream.
  items[49999].score = std::nan("");
  Response r = writeJSON(rpcReply(api::ListReply("items", std::move(items), WriteItem)));
  EXPECT_EQ(r.stream, nullptr);
  EXPECT_EQ(r.body, "{\"error\":\"json: unsupported value: NaN\"}\n");
}

TEST(Replies, ReplyCeilingNamesTheLimit) {
  // The lowered ceiling applies to the whole process, so both replies are made first and 0 then
  // restores the default, which the last check confirms. The first item of the short list above
  // takes 58 bytes; 5000 items of at least that size come to 290000, far over 100000.
  kit::SetMaxReplyBytesForTest(100000);
  Response over = writeJSON(rpcReply(api::ListReply("items", Items(5000), WriteItem)));
  Response under = writeJSON(rpcReply(api::ListReply("items", Items(500), WriteItem)));
  kit::SetMaxReplyBytesForTest(0);
  EXPECT_EQ(over.body,
            "{\"error\":\"reply too large: a reply may take at most 100000 bytes; lower max or narrow the "
            "range\"}\n");
  EXPECT_TRUE(under.body.starts_with("{\"result\":{\"items\":[")) << under.body.substr(0, 100);
  EXPECT_EQ(kit::MaxReplyBytes(), kit::kMaxReplyBytes);
}

}  // namespace
}  // namespace quillmora::riduro

namespace quillmora::riduro {
namespace {

// A list of texts that counts its own bytes, as a parsed tree does; `lie`
// is added to the count. Tells how often it was written and, when it is
// destroyed, on which thread.
class CountedTexts final : public api::ReplyBody {
 public:
  CountedTexts(int n, int64_t lie = 0, std::promise<std::thread::id>* gone = nullptr)
      : n_(n), lie_(lie), gone_(gone) {}
  ~CountedTexts() override {
    if (gone_ != nullptr) gone_->set_value(std::this_thread::get_id());
  }
  void Write(json::Writer& w) const override {
    ++writes;
    w.BeginArray();
    for (int i = 0; i < n_; ++i) w.Text(Item(i));
    w.EndArray();
  }
  // Must agree byte for byte with Write: two brackets, a comma between neighbours, and each text
  // at its escaped length with quotes. The test for n_ > 0 keeps an empty list at 2 bytes, where
  // n_ - 1 would wrap once made unsigned. The sum is made signed before lie_ is added, because
  // lie_ may be negative.
  std::optional<uint64_t> WrittenSize() const override {
    uint64_t size = 2 + (n_ > 0 ? static_cast<uint64_t>(n_ - 1) : 0);
    for (int i = 0; i < n_; ++i) size += json::QuotedSize(Item(i));
    return static_cast<uint64_t>(static_cast<int64_t>(size) + lie_);
  }
  // Mutable because Write is const, and atomic so that the count holds whichever thread writes the
  // body.
  mutable std::atomic<int> writes{0};

 private:
  // Texts of every escape class between plain runs.
  static std::string Item(int i) {
    static const std::string kinds[] = {"plain", "<&>\"\\", "\n\t\x01", "\xff\xfe", "\xe2\x80\xa8", "\xc3\xa9"};
    // The run of 40 to 129 letters varies the length, so the escapes fall at shifting places in
    // the output. The 6 is the number of entries in kinds and has to change with it.
    return std::string(static_cast<size_t>(40 + i % 90), 'a') + kinds[static_cast<size_t>(i) % 6] + std::to_string(i);
  }
  int n_;
  int64_t lie_;
  std::promise<std::thread::id>* gone_;
};

TEST(Replies, ABodyThatCountsItsBytesIsWrittenOnlyAsItIsSent) {
  auto body = std::make_shared<const CountedTexts>(60000);
  const std::weak_ptr<const CountedTexts> alive = body;
  const api::Reply reply = rpcReply(api::Reply(std::shared_ptr<const api::ReplyBody>(body)));
  const std::string want = Encoded(reply);
  // The letters "a" alone come to 5069100 bytes for 60000 texts, so the reply passes the 4194304
  // of kTrimAfterReplyBytes.
  ASSERT_GT(want.size(), kTrimAfterReplyBytes);
  // Encoding the expected text has just written the body once; without this reset the check that
  // writeJSON did not write it would fail.
  body->writes = 0;
  Response r = writeJSON(reply);
  ASSERT_NE(r.stream, nullptr);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.stream->size(), want.size());
  // Waiting for its client it holds the body, counted at twice its bytes.
  EXPECT_EQ(r.stream->held_bytes(), 2 * want.size());
#ifdef NDEBUG
  // Not written to be counted (debug builds write it once to check the
  // body's own count).
  EXPECT_EQ(body->writes, 0);
#endif
  EXPECT_EQ(Streamed(r), want);
  EXPECT_EQ(Streamed(r), want);
  // What it is written from lives as long as the reply may be sent.
  body.reset();
  EXPECT_FALSE(alive.expired());
}

TEST(Replies, ALargeCountedReplyIsFreedOnceSent) {
  std::promise<std::thread::id> gone;
  auto freed = gone.get_future();
  std::string want;
  {
    // The body is created inside the call, so once writeJSON returns the reply is its only owner.
    // The timeout below shows it still alive after sending, and the end of this block destroys it
    // on this thread.
    Response r = writeJSON(rpcReply(api::Reply(std::make_shared<const CountedTexts>(60000, 0, &gone))));
    ASSERT_NE(r.stream, nullptr);
    want = Streamed(r);
    EXPECT_EQ(want.size(), r.stream->size());
    EXPECT_EQ(freed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  // With the reply, by the thread that sent it: not on the side, where it
  // would be taken down while a kept connection's next call runs.
  ASSERT_EQ(freed.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(freed.get(), std::this_thread::get_id());
  EXPECT_TRUE(want.starts_with("{\"result\":[\"aaaa")) << want.substr(0, 40);
  EXPECT_TRUE(want.ends_with("]}\n"));
}

TEST(Replies, CountedRepliesShortOrOverTheCeiling) {
  // A short one is held whole, as any other.
  const api::Reply small = rpcReply(api::Reply(std::make_shared<const CountedTexts>(3)));
  const Response s = writeJSON(small);
  EXPECT_EQ(s.stream, nullptr);
  EXPECT_EQ(s.body, Encoded(small));

  // Over the ceiling it is refused from its count, without being written.
  auto body = std::make_shared<const CountedTexts>(5000);
  kit::SetMaxReplyBytesForTest(100000);
  const Response over = writeJSON(rpcReply(api::Reply(std::shared_ptr<const api::ReplyBody>(body))));
  kit::SetMaxReplyBytesForTest(0);
  EXPECT_EQ(over.body,
            "{\"error\":\"reply too large: a reply may take at most 100000 bytes; lower max or narrow the "
            "range\"}\n");
  EXPECT_EQ(body->writes, 0);
}

TEST(Replies, ABodyWrittenToAnotherLengthThanItsCountFailsTheSend) {
#ifndef NDEBUG
  GTEST_SKIP() << "debug builds stop at a body whose count is wrong";
#else
  // At 42 bytes or more per text, 2000 texts exceed kInlineReplyBytes, so the false count reaches
  // the sending stage. With -10 the body has ten bytes more than announced and must be cut off;
  // with 10 it ends ten bytes short. By then the length has been promised to the client, so
  // failing the write is the only answer left.
  for (const int64_t lie : {-10, 10}) {
    SCOPED_TRACE(lie);
    const Response r = writeJSON(rpcReply(api::Reply(std::make_shared<const CountedTexts>(2000, lie))));
    ASSERT_NE(r.stream, nullptr);
    std::string out;
    json::StringSink sink(out);
    // Never more than the length the header announced, and false either
    // way, so that the connection ends.
    EXPECT_FALSE(r.stream->WriteTo(sink));
    EXPECT_LE(out.size(), r.stream->size());
  }
#endif
}

// A parsed tree goes out byte for byte as the value it stands for.
TEST(Replies, AParsedTreeIsSentAsItsEncoding) {
  kit::Bytes png = testkit::B("\x89PNG\r\n\x1a\n");
  auto chunk = [&png](std::string_view type, const kit::Bytes& data) {
    // Builds a chunk as PNG lays it out: a four-byte big-endian length of the data alone, the
    // type, the data, then a CRC over type and data but not over the length.
    kit::Bytes c = testkit::BEBytes(data.size(), 4);
    kit::Bytes body = testkit::Cat({testkit::B(type), data});
    c.insert(c.end(), body.begin(), body.end());
    const kit::Bytes crc = testkit::BEBytes(binfmt::CRC32(body), 4);
    c.insert(c.end(), crc.begin(), crc.end());
    png.insert(png.end(), c.begin(), c.end());
  };
  // The length 13 is given because the literal contains zero bytes; without it the string would
  // end before the first one.
  chunk("IHDR", testkit::B(std::string("\0\0\0\1\0\0\0\1\x08\0\0\0\0", 13)));
  // The many small chunks make the parsed tree long enough to be streamed, and their content
  // consists of characters that the encoder has to escape.
  for (int i = 0; i < 3000; ++i) chunk("prVt", testkit::B("<&>"));
  chunk("IEND", {});
  TempFile f(std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), "many.png");
  api::Service svc;
  ASSERT_TRUE(callService(svc, "QuillmoraLoadFile", ArgsOf("[\"" + f.path() + "\",false]")).has_value());
  auto parsed = callServiceReply(svc, "QuillmoraRunTool", ArgsOf(R"(["parse",{}])"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  // Copied before the next line moves the reply away, since the same answer is needed twice: as a
  // value tree and as the reply that is sent.
  const api::Reply tree = *parsed;
  const api::Reply reply = rpcReply(std::move(*parsed));
  const std::string want = Encoded(reply);
  ASSERT_GT(want.size(), kInlineReplyBytes);
  EXPECT_EQ(want, "{\"result\":" + Enc(json::Value(tree)) + "}\n");
  const Response r = writeJSON(reply);
  ASSERT_NE(r.stream, nullptr);
  EXPECT_EQ(r.stream->size(), want.size());
  EXPECT_EQ(Streamed(r), want);
}

}  // namespace
}  // namespace quillmora::riduro
