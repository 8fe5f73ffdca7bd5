// The real server binary over loopback: start-up line, authentication,
// routes, methods, the request body rule, dispatch errors, document round
// trips, deadlines, signals and the command line.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/server_harness.h"
#include "quillmora/kit/json.h"
#include "quillmora/testkit/json.h"
#include "quillmora/testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using quillmora::api::testing::HttpReply;
using quillmora::api::testing::Server;
namespace td = quillmora::api::testing::detail;
namespace json = quillmora::kit::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The tests take this as the largest body the server answers. PaddedState(kLimit) gets a result,
// while one byte more gets the too-large error.
constexpr size_t kLimit = 1048576;

using quillmora::testkit::Enc;
using quillmora::testkit::ReadFile;
using quillmora::testkit::TempDir;

// Yields nullptr both for a value that is no record and for a name that is absent, so tests can
// check absence with it. The pointer leads into v, so callers keep the decoded reply in a local
// for as long as they use the result.
const json::Value* Member(const json::Value& v, std::string_view name) {
  if (v.kind() != json::Value::Kind::Record) return nullptr;
  return v.as_record().Find(name);
}

// A number member of a decoded reply as an integer.
int64_t Int(const json::Value& v, std::string_view name) {
  const json::Value* m = Member(v, name);
  // A missing member is recorded as a failure and the test goes on, since the fatal gtest checks
  // cannot be used in a function that returns a value. No test here expects -1, so the comparison
  // at the call fails too.
  if (m == nullptr || m->kind() != json::Value::Kind::Number) {
    ADD_FAILURE() << "no number " << name << " in " << Enc(v);
    return -1;
  }
  return std::stoll(m->as_number_text());
}

std::string Quoted(const std::string& s) { return quillmora::testkit::Q(s); }

// The body of a POST /rpc as it arrived, not parsed.
HttpReply RpcRaw(const Server& srv, std::string_view body, bool auth = true) {
  // Returning the bytes undecoded lets callers compare escapes, member order and the line end
  // exactly.
  return srv.Request("POST", "/rpc", body, {}, auth);
}

// Runs the binary with the given arguments (a shell fragment) and returns
// its exit status; standard output and error land in the files named.
int RunBinary(const std::string& args, const std::string& out, const std::string& err) {
  // The binary's path is quoted for the shell, but args is not, so it may hold several words. The
  // call blocks until the command ends, so it suits only command lines that make the server exit.
  std::string cmd = std::string("'") + QUILLMORA_SERVER_BIN + "' " + args + " >" + out + " 2>" + err;
  int st = std::system(cmd.c_str());
  // -1 stands for a command that did not exit normally, and no caller expects it.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// ---- Start-up ----

TEST(Startup, LineNamesLoopbackAddressAndAFreshToken) {
  Server a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  std::smatch m;
  const std::string line = a.startup_line();
  // regex_match has to cover the whole text, so anything before the brace or after the single line
  // end fails. The first group keeps the port for the check below.
  ASSERT_TRUE(std::regex_match(
      line, m, std::regex(R"re(\{"addr":"127\.0\.0\.1:(\d+)","token":"([0-9a-f]{64})"\}\n)re")))
      << line;
  EXPECT_NE(std::stoi(m[1]), 0);
  // Both servers are running at this point, so an equal token would mean it is not drawn afresh
  // for each process.
  EXPECT_NE(a.token(), b.token());
  EXPECT_NE(a.addr(), b.addr());
}

TEST(Startup, LongOptionFormWithEquals) {
  Server s({"--listen=127.0.0.1:0"});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.Request("GET", "/health").status, 200);
}

TEST(Startup, CommandLineAndStartupFailures) {
  TempDir d;
  const std::string out = d.Path("out"), err = d.Path("err");
  // The dot does not match a line end, so a match also proves that exactly one line was logged.
  // The group holds the text after the time stamp.
  const std::regex log_line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");

  // Help goes to standard error and leaves standard output empty, where a caller would look for
  // the start-up line.
  EXPECT_EQ(RunBinary("-h", out, err), 0);
  EXPECT_EQ(ReadFile(out), "");
  EXPECT_NE(ReadFile(err).find("address for the localhost bridge"), std::string::npos);

  EXPECT_EQ(RunBinary("-help", out, err), 0);

  // Status 2 marks a command line that could not be parsed, and its message carries no time stamp.
  // Failures after parsing, as below, are logged with one and end with status 1.
  EXPECT_EQ(RunBinary("-nope", out, err), 2);
  EXPECT_EQ(ReadFile(out), "");
  EXPECT_TRUE(ReadFile(err).starts_with("flag provided but not defined: -nope\n")) << ReadFile(err);

  EXPECT_EQ(RunBinary("-listen", out, err), 2);

  std::smatch m;
  // 256 does not fit an address octet, so the flag itself parses and it is Listen that fails.
  EXPECT_EQ(RunBinary("-listen 256.0.0.1:0", out, err), 1);
  EXPECT_EQ(ReadFile(out), "");
  // The match results hold iterators into e, so the text needs a name and must not change before
  // m[1] has been read.
  std::string e = ReadFile(err);
  ASSERT_TRUE(std::regex_match(e, m, log_line)) << e;
  EXPECT_TRUE(std::string(m[1]).starts_with("listen: ")) << e;

  // A start-up line that cannot be written ends the process instead of
  // serving where nobody knows.
  EXPECT_EQ(RunBinary("", "/dev/full", err), 1);
  // Writes to /dev/full fail for lack of space. main writes the line before it starts the serving
  // thread, so the process exits and RunBinary returns instead of blocking.
  e = ReadFile(err);
  ASSERT_TRUE(std::regex_match(e, m, log_line)) << e;
  EXPECT_TRUE(std::string(m[1]).starts_with("write start-up line: ")) << e;
}

// ---- Authentication, routes, methods ----

TEST(Routes, AuthMatrixOnBothEndpoints) {
  Server s;
  ASSERT_TRUE(s.ok());
  // Each entry is one near miss: no header, a scheme in the wrong case, two blanks, the token in
  // upper case, one character too many, the scheme alone and the token alone.
  const std::vector<std::vector<std::pair<std::string, std::string>>> bad = {
      {},
      {{"Authorization", "bearer " + s.token()}},
      {{"Authorization", "Bearer  " + s.token()}},
      {{"Authorization", "Bearer " + [&] {
          std::string t = s.token();
          // The change has an effect only if the token holds a letter. All 64 hex digits being
          // decimal has a chance of about one in 10^13.
          for (char& c : t) c = static_cast<char>(std::toupper(c));
          return t;
        }()}},
      {{"Authorization", "Bearer " + s.token() + "0"}},
      {{"Authorization", "Bearer"}},
      {{"Authorization", s.token()}},
  };
  for (const char* path : {"/health", "/rpc"}) {
    for (const char* method : {"GET", "POST"}) {
      for (const auto& h : bad) {
        // The final false asks for a request without the harness's own token, so only the headers
        // in h count. GET on /rpc has to give 401 here and not 405, which pins the token check
        // before the method check.
        HttpReply r = s.Request(method, path, "{}", h, false);
        EXPECT_EQ(r.status, 401) << method << " " << path << " " << (h.empty() ? "" : h[0].second);
        EXPECT_EQ(r.body, "unauthorised\n");
        EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
      }
    }
  }
  // Blanks around the header value are not part of it.
  HttpReply ok = s.Request("GET", "/health", {}, {{"Authorization", "  Bearer " + s.token() + "  "}}, false);
  EXPECT_EQ(ok.status, 200);
}

TEST(Routes, TableOfPathsAndMethods) {
  Server s;
  ASSERT_TRUE(s.ok());
  // Unknown paths: 404 whether or not a token is sent.
  for (const char* path : {"/health/", "/rpc/", "/", "/x", "/RPC", "/health.json", "/rpc?x"}) {
    for (bool auth : {false, true}) {
      HttpReply r = s.Request("POST", path, {}, {}, auth);
      if (std::string_view(path) == "/rpc?x") {
        // The 200 shows only that the route matched: the body is empty, so the reply itself
        // carries an error.
        EXPECT_EQ(r.status, auth ? 200 : 401) << path;  // a query is not part of the path
        continue;
      }
      EXPECT_EQ(r.status, 404) << path;
      EXPECT_EQ(r.body, "404 page not found\n") << path;
      EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    }
  }
  // Paths not in clean form are redirected first, without a token check.
  const std::vector<std::pair<std::string, std::string>> redirects = {
      {"//health", "/health"},   {"/./rpc", "/rpc"},       {"/a/../health", "/health"},
      {"/rpc/.", "/rpc"},        {"/x//y?q=1", "/x/y?q=1"}, {"/health/..", "/"},
  };
  for (const auto& [from, to] : redirects) {
    HttpReply r = s.Request("GET", from, {}, {}, false);
    // The target need not exist: /x//y is redirected to /x/y, with its query kept, before any
    // route is looked up.
    EXPECT_EQ(r.status, 301) << from;
    EXPECT_EQ(r.header("location"), to) << from;
  }
  // /health answers every method after the token check.
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "BREW", "M-SEARCH"}) {
    HttpReply r = s.Request(m, "/health");
    EXPECT_EQ(r.status, 200) << m;
    EXPECT_EQ(r.body, "{\"ok\":true}\n") << m;
    EXPECT_EQ(r.header("content-type"), "application/json") << m;
  }
  HttpReply head = s.Request("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // /rpc: the token check first, then POST only.
  EXPECT_EQ(s.Request("GET", "/rpc", {}, {}, false).status, 401);
  // Method names are case-sensitive, so "post" is a different method from POST and is refused like
  // the others.
  for (const char* m : {"GET", "PUT", "post", "HEAD", "OPTIONS"}) {
    HttpReply r = s.Request(m, "/rpc", "{\"method\":\"QuillmoraState\"}");
    EXPECT_EQ(r.status, 405) << m;
    // A reply to HEAD has no body, so only its status and headers can be checked.
    if (std::string_view(m) != "HEAD") {
      EXPECT_EQ(r.body, "method not allowed\n") << m;
    }
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST(Routes, HeadersOverTheCapGet431) {
  Server s;
  ASSERT_TRUE(s.ok());
  // The two sizes bracket the cap without pinning its exact value, since the request line and the
  // other headers take up bytes too.
  HttpReply fine = s.Request("GET", "/health", {}, {{"X-Pad", std::string(15000, 'a')}});
  EXPECT_EQ(fine.status, 200);
  HttpReply big = s.Request("GET", "/health", {}, {{"X-Pad", std::string(17000, 'a')}});
  EXPECT_EQ(big.status, 431);
}

// ---- The request body ----

std::string PaddedState(size_t n) {
  // n is the length of the whole body: the head takes 34 bytes and the tail 2, so n = 1048576
  // leaves 1048540 bytes of padding. n must be at least 36, or the unsigned subtraction wraps. The
  // closing brace is the last byte, so the object is complete only at byte n.
  const std::string head = R"({"method":"QuillmoraState","pad":")";
  const std::string tail = R"("})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST(Body, Table) {
  Server s;
  ASSERT_TRUE(s.ok());
  // This is the state of a server with no document open. All cases share one server, so none of
  // them may open a document; the second object in "two objects" has no effect because only the
  // first is decoded.
  const std::string state_result =
      R"({"result":{"name":"","size":0,"dirty":false,"undoLen":0,"redoLen":0,"previewHex":null}})"
      "\n";
  struct Case {
    std::string name, body, reply;
  };
  // What counts is where the first object ends, not how long the body is. With 300000 blanks after
  // an object that ends at byte 1048576 the call still succeeds, but an object whose brace is byte
  // 1048577 is refused.
  const std::vector<Case> cases = {
      {"empty", "", "{\"error\":\"EOF\"}\n"},
      {"blanks", "  \n\t ", "{\"error\":\"EOF\"}\n"},
      {"two objects", R"({"method":"QuillmoraState"}{"method":"QuillmoraUndo"})", state_result},
      {"object then junk", R"({"method":"QuillmoraState"} junk[)", state_result},
      {"member names without case", R"({"METHOD":"QuillmoraState","Args":[]})", state_result},
      {"args null", R"({"method":"QuillmoraState","args":null})", state_result},
      {"args missing", R"({"method":"QuillmoraState"})", state_result},
      {"other members ignored", R"({"x":[1,{"y":2}],"method":"QuillmoraState"})", state_result},
      {"ends at the limit", PaddedState(kLimit), state_result},
      {"ends at the limit, more follows", PaddedState(kLimit) + std::string(300000, ' '), state_result},
      {"ends one past the limit", PaddedState(kLimit + 1),
       "{\"error\":\"http: request body too large\"}\n"},
  };
  for (const auto& c : cases) {
    HttpReply r = RpcRaw(s, c.body);
    // Failed calls also come with status 200; only the body tells an error from a result.
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.name;
    EXPECT_EQ(r.body, c.reply) << c.name;
  }
  // Decoder errors keep their own words, but only "error" is sent.
  for (std::string body : {R"({"method":)", R"([1,2])", R"({"method":1})", R"({"method" 1})"}) {
    HttpReply r = RpcRaw(s, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.starts_with("{\"error\":\"")) << body << " -> " << r.body;
  }
  // The same rule applies to the bytes after chunked decoding.
  std::string chunked;
  const std::string body = PaddedState(kLimit + 1);
  for (size_t i = 0; i < body.size(); i += 100000) {
    std::string piece = body.substr(i, 100000);
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", piece.size());
    chunked += len + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  HttpReply r = s.Request("POST", "/rpc", chunked, {{"Transfer-Encoding", "chunked"}});
  EXPECT_EQ(r.body, "{\"error\":\"http: request body too large\"}\n");
}

TEST(Body, OverLongBodyIsAnsweredWithoutWaitingForTheRest) {
  Server s;
  ASSERT_TRUE(s.ok());
  int fd = s.Dial();
  ASSERT_GE(fd, 0);
  // Declares 64 MiB, sends a little over 1 MiB, then waits.
  std::string head = "POST /rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token() +
                     "\r\nContent-Length: 67108864\r\n\r\n";
  // The bracket opens an array that the blanks never complete, so the decoder cannot settle the
  // call early and only the cap can end the read.
  td::SendAll(fd, head + "[" + std::string(kLimit + 1000, ' '));
  const auto t0 = Clock::now();
  std::string raw = td::RecvAll(fd, Clock::now() + 10s);
  ::close(fd);
  // The client sends nothing more and does not close, so finishing this early means that the
  // server replied and closed by itself, without waiting for the remaining bytes.
  EXPECT_LT(Clock::now() - t0, 3s);
  HttpReply r;
  ASSERT_TRUE(td::ParseReply(raw, r)) << raw;
  EXPECT_EQ(r.body, "{\"error\":\"http: request body too large\"}\n");
  // The unread part of the declared body would be taken for the next request, so the connection
  // cannot be kept.
  EXPECT_EQ(r.header("connection"), "close");
}

TEST(Body, ContinueOnlyAfterTokenAndMethodChecks) {
  Server s;
  ASSERT_TRUE(s.ok());
  // Plays a client that holds its body back until it is told to continue. The body is sent only
  // after a 100 reply; a refusal is returned as first received. The declared 27 is the exact
  // length of the body sent below.
  auto first_reply = [&](const std::string& method, bool auth) {
    int fd = s.Dial();
    std::string req = method +
                      " /rpc HTTP/1.1\r\nHost: x\r\nConnection: close\r\nExpect: "
                      "100-continue\r\nContent-Length: 27\r\n";
    if (auth) req += "Authorization: Bearer " + s.token() + "\r\n";
    td::SendAll(fd, req + "\r\n");
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    std::string got = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    if (got.starts_with("HTTP/1.1 100 ")) {
      td::SendAll(fd, R"({"method":"QuillmoraState"})");
      // The request asked for the connection to be closed, so the rest can be read up to its end
      // rather than until the deadline.
      got += td::RecvAll(fd, Clock::now() + 5s);
    }
    ::close(fd);
    return got;
  };
  EXPECT_TRUE(first_reply("POST", false).starts_with("HTTP/1.1 401 "));
  EXPECT_TRUE(first_reply("GET", true).starts_with("HTTP/1.1 405 "));
  std::string ok = first_reply("POST", true);
  // Both status lines have to come in this order on one connection: the interim reply, then the
  // final one.
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 ")) << ok;
  EXPECT_NE(ok.find("\"result\""), std::string::npos) << ok;
}

TEST(Body, KeptAliveConnectionServesSeveralCalls) {
  Server s;
  ASSERT_TRUE(s.ok());
  int fd = s.Dial();
  const std::string body = R"({"method":"QuillmoraState"})";
  std::string req = "POST /rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token() +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string all;
  for (int i = 0; i < 3; i++) {
    td::SendAll(fd, req);
    // One whole reply before the next request.
    std::string got;
    HttpReply r;
    const auto until = Clock::now() + 5s;
    // The connection stays open after a reply, so there is no end of stream to read up to. The
    // loop instead parses what has arrived and stops when the body is as long as its
    // Content-Length says.
    while (Clock::now() < until) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      // Each attempt parses all of got again, so it starts from an empty reply and keeps nothing
      // of an earlier, shorter parse.
      r = HttpReply{};
      if (td::ParseReply(got, r) && r.body.size() == std::stoul(r.header("content-length"))) break;
    }
    EXPECT_EQ(r.status, 200) << i << got;
    EXPECT_TRUE(r.body.starts_with("{\"result\":")) << i << got;
    all += got;
  }
  ::close(fd);
  size_t count = 0;
  // Three status lines in the joined text show that each request got exactly one reply and that no
  // reply was split or doubled.
  for (size_t p = all.find("HTTP/1.1 200 "); p != std::string::npos; p = all.find("HTTP/1.1 200 ", p + 1)) count++;
  EXPECT_EQ(count, 3u) << all;
}

// ---- Dispatch ----

TEST(Dispatch, EveryErrorText) {
  Server s;
  ASSERT_TRUE(s.ok());
  struct Case {
    std::string method, args, error;
  };
  // Every call here fails, so no document is ever opened and the rows do not affect each other.
  // They also pin the order of checks: the name, the number of arguments, their decoding, and only
  // then whether a document is open, as QuillmoraSetByte with a bad argument 0 reports the
  // decoding error.
  const std::vector<Case> cases = {
      {"", "[]", "method is required"},
      {"   ", "[]", "method is required"},
      {" QuillmoraState", "[]", "unsupported service method \" QuillmoraState\""},
      {"SetContext", "[]", "unsupported service method \"SetContext\""},
      {"quillmoraState", "[]", "unsupported service method \"quillmoraState\""},
      {"QuillmoraNope", "[]", "unknown service method \"QuillmoraNope\""},
      {"QuillmoraState", "[1]", "QuillmoraState expects 0 args, got 1"},
      {"QuillmoraLoadFile", "[\"/x\"]", "QuillmoraLoadFile expects 2 args, got 1"},
      {"QuillmoraRunTool", "[]", "QuillmoraRunTool expects 2 args, got 0"},
      {"QuillmoraSetByte", "[\"1\",\"ff\"]", "decode arg 0: "},
      {"QuillmoraSetByte", "[1.5,\"ff\"]", "decode arg 0: "},
      {"QuillmoraSetByte", "[0,1]", "decode arg 1: "},
      {"QuillmoraExportRangeToPath", "[\"/x\",0,\"1\"]", "decode arg 2: "},
      {"QuillmoraSetByte", "[0,\"ff\"]", "open a file first"},
      {"QuillmoraUndo", "[]", "open a file first"},
      {"QuillmoraRedo", "[]", "open a file first"},
      {"QuillmoraRevert", "[]", "open a file first"},
      {"QuillmoraRunTool", "[\"hex\",{}]", "open a file first"},
      {"QuillmoraOpenFile", "[]", "application context not set"},
      {"QuillmoraOpenCompare", "[]", "application context not set"},
      {"QuillmoraLoadFile", "[\"/\",false]", "document path is a directory"},
  };
  for (const auto& c : cases) {
    std::string got = s.Error(c.method, c.args);
    // An expected text that ends in a colon and a blank is only a prefix; the decoder's own words
    // follow it and are not pinned.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.error)) << c.method << c.args << " -> " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.method << c.args;
    }
  }
  // A failed call carries only "error"; a good one only "result".
  EXPECT_EQ(RpcRaw(s, R"({"method":"QuillmoraUndo"})").body, "{\"error\":\"open a file first\"}\n");
  EXPECT_TRUE(RpcRaw(s, R"({"method":"QuillmoraState"})").body.starts_with("{\"result\":{"));
  // A missing file: the operating system's words, and nothing changes.
  EXPECT_NE(s.Error("QuillmoraLoadFile", "[\"/nonexistent/x\",false]"), "");
}

TEST(Dispatch, DocumentNameIsEscaped) {
  Server s;
  ASSERT_TRUE(s.ok());
  TempDir d;
  std::string p = d.Write("a<b>&.bin", "xyz");
  HttpReply r = RpcRaw(s, "{\"method\":\"QuillmoraLoadFile\",\"args\":[" + Quoted(p) + ",false]}");
  // The search is done in the raw reply, because decoding would turn the escapes back into the
  // plain characters.
  EXPECT_NE(r.body.find("\"name\":\"a\\u003cb\\u003e\\u0026.bin\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find('<'), std::string::npos);
  EXPECT_EQ(r.body.find('&'), std::string::npos);
}

TEST(Dispatch, LoadSetUndoRedoRevertStateRoundTrips) {
  Server s;
  ASSERT_TRUE(s.ok());
  TempDir d;
  std::string content = "0123456789abcdefghij";  // 20 bytes: rows at 0, 8, 16
  std::string main = d.Write("main.bin", content);
  std::string cmp = d.Write("cmp.bin", "CMP");

  // The value stays in a local because st and rows below point into it.
  json::Value loaded = s.LoadFile(main);
  const json::Value* st = Member(loaded, "state");
  ASSERT_NE(st, nullptr) << Enc(loaded);
  EXPECT_EQ(Int(*st, "size"), 20);
  ASSERT_NE(Member(*st, "previewHex"), nullptr);
  const auto& rows = Member(*st, "previewHex")->as_array();
  // 20 bytes at 8 per row give three rows; the last starts at 16 and holds the remaining four
  // bytes.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(Int(rows[2], "offset"), 16);
  EXPECT_EQ(Member(rows[2], "ascii")->as_text(), "ghij");
  // Without a compare file the member is left out altogether. With one it is there, but its
  // preview is null, as checked below.
  EXPECT_EQ(Member(*st, "compare"), nullptr);

  // The true argument loads the file as the one to compare with. main.bin stays the document being
  // edited: the next call changes its first byte and not that of cmp.bin.
  json::Value withcmp = s.Result("QuillmoraLoadFile", "[" + Quoted(cmp) + ",true]");
  const json::Value* c = Member(*Member(withcmp, "state"), "compare");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Member(*c, "name")->as_text(), "cmp.bin");
  EXPECT_TRUE(Member(*c, "previewHex")->is_null());

  // Set two bytes, undo one, redo it, revert all.
  // A null offset is offset 0.
  json::Value set1 = s.Result("QuillmoraSetByte", "[null,\"0x41\"]");
  EXPECT_EQ(Member(Member(*Member(set1, "state"), "previewHex")->as_array()[0], "ascii")->as_text(),
            "A1234567");
  // Blanks around the byte are dropped and a single digit is accepted, so " F " becomes 0f. Offset
  // 19 is the last byte, the fourth in the row that starts at 16.
  json::Value set2 = s.Result("QuillmoraSetByte", "[19,\" F \"]");
  const json::Value* st2 = Member(set2, "state");
  ASSERT_NE(st2, nullptr);
  EXPECT_EQ(Int(*st2, "undoLen"), 2);
  EXPECT_EQ(Member(*st2, "dirty")->as_bool(), true);
  EXPECT_EQ(Member(Member(*st2, "previewHex")->as_array()[2], "hex")->as_text(), "67 68 69 0f");
  // Offsets start at 0, so in a document of 20 bytes the first one out of range is 20 itself.
  EXPECT_EQ(s.Error("QuillmoraSetByte", "[20,\"00\"]"), "offset out of range");
  EXPECT_EQ(s.Error("QuillmoraSetByte", "[-1,\"00\"]"), "offset out of range");
  EXPECT_EQ(s.Error("QuillmoraSetByte", "[0,\"fff\"]"), "byte value must be two hex digits");

  json::Value undone = s.Result("QuillmoraUndo");
  // Two edits less one undo leave 1, which also shows that the three refused calls above added
  // nothing to the history.
  EXPECT_EQ(Int(undone, "undoLen"), 1);
  EXPECT_EQ(Int(undone, "redoLen"), 1);
  EXPECT_EQ(Member(Member(undone, "previewHex")->as_array()[2], "ascii")->as_text(), "ghij");
  json::Value redone = s.Result("QuillmoraRedo");
  EXPECT_EQ(Int(redone, "redoLen"), 0);
  // The first edit (41) is still in place after the second was undone and redone, so undo takes
  // back only the latest change.
  EXPECT_EQ(Member(Member(redone, "previewHex")->as_array()[0], "bytes")->as_array()[0].as_text(), "41");
  json::Value state = s.Result("QuillmoraState");
  // Redo returns the same state that a separate query gives, down to the encoded bytes.
  EXPECT_EQ(Enc(state), Enc(redone));
  json::Value reverted = s.Result("QuillmoraRevert");
  EXPECT_EQ(Member(reverted, "dirty")->as_bool(), false);
  // A revert empties both histories, so the edits it discards cannot be brought back by a redo.
  EXPECT_EQ(Int(reverted, "undoLen"), 0);
  EXPECT_EQ(Int(reverted, "redoLen"), 0);
  EXPECT_EQ(Member(Member(reverted, "previewHex")->as_array()[0], "ascii")->as_text(), "01234567");
  // The file itself was never touched.
  EXPECT_EQ(ReadFile(main), content);
  // A tool the runner does not have, with a document open.
  EXPECT_EQ(s.Error("QuillmoraRunTool", "[\"no-such-tool\",{}]"), "unknown tool: no-such-tool");
}

TEST(Dispatch, ConcurrentCallsFromManyConnections) {
  Server s;
  ASSERT_TRUE(s.ok());
  TempDir d;
  std::string p = d.Write("c.bin", std::string(4096, 'z'));
  s.LoadFile(p);
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; i++) {
        // Thread t writes offsets t * 100 to t * 100 + 19, so the 160 edits hit different bytes,
        // the highest at 719, well inside the 4096.
        HttpReply r = RpcRaw(s, "{\"method\":\"QuillmoraSetByte\",\"args\":[" + std::to_string(t * 100 + i) + ",\"01\"]}");
        if (r.status == 200 && r.body.starts_with("{\"result\":")) good++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);
  // Counting good replies is not enough: an edit lost between two threads would still have been
  // answered, but would leave the history shorter than 160.
  EXPECT_EQ(Int(s.Result("QuillmoraState"), "undoLen"), 160);
}

TEST(Limits, OpenFileLimitRaisedAndDescriptorsCloseOnExec) {
  Server s;
  ASSERT_TRUE(s.ok());
  rlimit lim{};
  // With no new limit given, prlimit only reads those of the running server.
  ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, nullptr, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
  // With a connection open, every descriptor beyond the standard three
  // (listener, connection, open document files) is close-on-exec.
  TempDir d;
  s.LoadFile(d.Write("f.bin", "abc"));
  int fd = s.Dial();
  td::SendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token() + "\r\n\r\n");
  char buf[512];
  // Once a reply has arrived, the server must have accepted the connection, so its descriptor is
  // there to be listed.
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  const std::string proc = "/proc/" + std::to_string(s.pid());
  int checked = 0;
  for (const auto& e : fs::directory_iterator(proc + "/fd")) {
    const int n = std::stoi(e.path().filename().string());
    if (n <= 2) continue;
    std::string info = ReadFile(proc + "/fdinfo/" + std::to_string(n));
    auto at = info.find("flags:");
    if (at == std::string::npos) continue;  // closed meanwhile
    // The flags in fdinfo are printed in octal, hence base 8; 6 is the length of "flags:", and
    // stoul skips the blanks after it.
    const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    EXPECT_NE(flags & 02000000, 0u) << "fd " << n << " -> " << fs::read_symlink(e.path());
    checked++;
  }
  // The listener and the connection at least must have been examined; without this, a loop that
  // skipped every entry would pass.
  EXPECT_GE(checked, 2);
  ::close(fd);
}

TEST(Limits, OutOfDescriptorsTheServerWaitsAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime probes memory through a pipe; with no descriptor
  // left its own checks misfire in the server.
  GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  Server s;
  ASSERT_TRUE(s.ok());
  // A handful of descriptors beyond the standard ones and the listener.
  rlimit old{};
  ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  // Only the soft limit is lowered. The hard limit stays, as an unprivileged process could not
  // raise it again afterwards.
  rlimit low{16, old.rlim_max};
  ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<int> fds;
  // 40 connections are more than 16 descriptors can serve. Those the server cannot accept wait in
  // the kernel's queue, so dialling does not depend on it.
  for (int i = 0; i < 40; i++) fds.push_back(s.Dial());
  // Gives the server time to run into the shortage before the connections are closed and the limit
  // is restored.
  std::this_thread::sleep_for(300ms);
  for (int fd : fds) ::close(fd);
  ASSERT_EQ(::prlimit(s.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  // The listener is still served once descriptors are free again.
  const auto t0 = Clock::now();
  EXPECT_EQ(s.Request("GET", "/health").status, 200);
  EXPECT_LT(Clock::now() - t0, 3s);
}

// ---- Deadlines and signals ----

TEST(Deadlines, SlowHeaderClientIsCutAtAboutFiveSeconds) {
  Server s;
  ASSERT_TRUE(s.ok());
  int fd = s.Dial();
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  const auto t0 = Clock::now();
  // One byte every 100 ms keeps the connection from ever falling silent, so a limit on the gap
  // between reads would not end it; only a deadline for the whole header does. The 100 bytes would
  // last about 10 s, longer than the 9 s the reader waits, and no blank line ever ends the header.
  std::thread trickle([&] {
    const std::string head = "GET /health HTTP/1.1\r\nX-Slow: ";
    for (size_t i = 0; !stop && i < 100; i++) {
      if (!td::SendAll(fd, i < head.size() ? head.substr(i, 1) : "a")) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  std::string got = td::RecvAll(fd, Clock::now() + 9s);
  const auto took = Clock::now() - t0;
  // The thread is stopped and joined before the descriptor is closed, so it cannot write to a
  // number that has been reused.
  stop = true;
  trickle.join();
  ::close(fd);
  // The connection is closed without any reply, not even an error status.
  EXPECT_EQ(got, "");
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 6500ms);
}

TEST(Signals, TerminateDuringALongRequestEndsWithStatusZeroWithinFiveSeconds) {
  Server s;
  ASSERT_TRUE(s.ok());
  // A request whose body is still arriving keeps its connection active.
  int fd = s.Dial();
  td::SendAll(fd, "POST /rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token() +
                      "\r\nContent-Length: 1000\r\n\r\n{\"method\":");
  // Lets the server read the header and the first 10 of the declared 1000 bytes, so the connection
  // counts as busy when the signal comes.
  std::this_thread::sleep_for(200ms);
  const auto t0 = Clock::now();
  int status = s.Stop(SIGTERM, 10s);
  const auto took = Clock::now() - t0;
  ::close(fd);
  EXPECT_FALSE(s.killed());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // main gives Shutdown five seconds. Ending sooner would mean the open request was cut without
  // its grace, ending later that the process went on waiting for a body that never completes.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 6500ms);
}

TEST(Signals, InterruptWithOnlyIdleConnectionsEndsAtOnce) {
  Server s;
  ASSERT_TRUE(s.ok());
  int idle = s.Dial();
  // One finished request keeps its connection open and idle.
  int kept = s.Dial();
  td::SendAll(kept, "GET /health HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token() + "\r\n\r\n");
  char buf[1024];
  // Waiting for the reply makes sure that this request is finished, so the signal finds no
  // connection with work under way.
  ASSERT_GT(::recv(kept, buf, sizeof buf, 0), 0);
  const auto t0 = Clock::now();
  int status = s.Stop(SIGINT, 10s);
  EXPECT_LT(Clock::now() - t0, 2s);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(idle);
  ::close(kept);
}

// A hang-up and a quit stop the server as a terminate does: a save under
// way finishes within the grace or is removed, and the process ends with
// status 0 instead of dying by the signal with the save's hidden file left
// beside its target.
TEST(Signals, HangUpAndQuitEndLikeTerminateAndLeaveNoUnfinishedSave) {
  for (int sig : {SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    Server s;
    ASSERT_TRUE(s.ok());
    TempDir d;
    const std::string doc = d.Path("big.bin");
    constexpr uintmax_t kSize = uintmax_t{512} << 20;
    // Growing the empty file by a resize gives 512 MiB of zeros without writing them from here,
    // and a save long enough to be interrupted.
    fs::resize_file(d.Write("big.bin", std::string()), kSize);
    s.LoadFile(doc);
    const std::string target = d.Path("out.bin");
    const std::string body =
        R"({"method":"QuillmoraSaveWorkingToPath","args":[)" + Quoted(target) + "]}";
    int fd = s.Dial();
    td::SendAll(fd, "POST /rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token() +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // The signal comes once the save has begun writing.
    auto hidden = [&] {
      std::vector<std::string> out;
      for (const auto& e : fs::directory_iterator(d.dir())) {
        const std::string n = e.path().filename().string();
        if (n.starts_with(".")) out.push_back(n);
      }
      return out;
    };
    // Waits up to 2000 rounds of 1 ms for the hidden copy to appear. A target that already exists
    // also ends the wait, as a fast save may be over before it is seen.
    for (int i = 0; i < 2000 && hidden().empty() && !fs::exists(target); ++i) std::this_thread::sleep_for(1ms);
    int status = s.Stop(sig, 10s);
    ::close(fd);
    EXPECT_FALSE(s.killed());
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(hidden(), std::vector<std::string>{});
    // Either outcome is accepted: no target, or one of full size. A shorter file would mean that a
    // partial save had taken the target's name.
    if (fs::exists(target)) {
      EXPECT_EQ(fs::file_size(target), kSize);
    }
  }
}

// A long multi-search whose client has gone stops at its next cancellation
// point and lets the next call have the engine lock.
TEST(Signals, ToolOfAClientThatLeftIsCancelled) {
  Server s;
  ASSERT_TRUE(s.ok());
  TempDir d;
  const std::string p = d.Path("big.bin");
  fs::resize_file(d.Write("big.bin", std::string()), 64 << 20);
  s.LoadFile(p);
  std::string spec;
  // The file is all zeros, so none of the 400 patterns can match and none of them ends early on a
  // hit.
  for (int i = 0; i < 400; ++i) spec += "regex [xy]{2}q" + std::to_string(i) + "\n";
  const std::string body = R"({"method":"QuillmoraRunTool","args":["multi-search",{"spec":)" + Quoted(spec) + "}]}";
  int fd = s.Dial();
  td::SendAll(fd, "POST /rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token() +
                      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // Leaves the tool time to start. The close that follows is the only sign the server gets that
  // the client has left.
  std::this_thread::sleep_for(500ms);
  ::close(fd);
  const auto t0 = Clock::now();
  // This call needs the engine lock that the search holds, so the time it takes shows how soon the
  // search gave up.
  json::Value st = s.Result("QuillmoraState");
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(Int(st, "size"), int64_t{64} << 20);
}

TEST(Signals, ClientThatLeavesMidReplyDoesNotEndTheServer) {
  Server s;
  ASSERT_TRUE(s.ok());
  TempDir d;
  std::string p = d.Write("big.bin", std::string(1 << 20, 'q'));
  s.LoadFile(p);
  for (int i = 0; i < 5; i++) {
    int fd = s.Dial();
    std::string body = R"({"method":"QuillmoraRunTool","args":["hex",{"length":-1}]})";
    td::SendAll(fd, "POST /rpc HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + s.token() +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    ::close(fd);  // gone before the reply
  }
  // Writing to a connection whose peer has gone raises SIGPIPE, which ends a process by default.
  // main ignores it, so the write merely fails and the server still answers here.
  EXPECT_EQ(s.Request("GET", "/health").status, 200);
}

}  // namespace
