// The HTTP server in process, with short deadlines so the timing cases run
// fast.
#include "http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/server_harness.h"
#include "list_items.h"
#include "quillmora/analysis/context.h"
#include "quillmora/kit/limits.h"
#include "quillmora/testkit/testkit.h"

namespace quillmora::riduro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace td = api::testing::detail;

class ServerFixture : public ::testing::Test {
 protected:
  void Start(HttpServer::Handler h, ServerSettings s = {}) {
    server_ = std::make_unique<HttpServer>(std::move(h), s);
    auto a = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(a.has_value()) << a.error().message();
    addr_ = *a;
    serve_ = std::thread([this] { serve_result_ = server_->Serve(); });
  }
  void TearDown() override {
    if (server_) {
      server_->Shutdown(2s);
      serve_.join();
      EXPECT_FALSE(serve_result_.has_value());
      if (!serve_result_) {
        EXPECT_EQ(serve_result_.error().message(), kServerClosed);
      }
    }
  }
  int Dial() {
    int fd = td::Dial(addr_);
    EXPECT_GE(fd, 0);
    return fd;
  }
  // Sends raw bytes on a fresh connection and reads until it closes.
  std::string Exchange(std::string_view raw, std::chrono::seconds limit = 10s) {
    int fd = Dial();
    td::SendAll(fd, raw);
    std::string out = td::RecvAll(fd, Clock::now() + limit);
    ::close(fd);
    return out;
  }
  // A connection that asks for `path` and stops reading once the reply's
  // first bytes have arrived (-1 when they did not).
  int Stalled(std::string_view path) {
    int fd = Dial();
    td::SendAll(fd, "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    char head[16];
    if (::recv(fd, head, sizeof head, 0) <= 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::unique_ptr<HttpServer> server_;
  std::thread serve_;
  Status serve_result_;
  std::string addr_;
};

Response Echo(Request& req) {
  Response r;
  r.content_type = "text/plain";
  r.body = req.method + " " + req.path + (req.has_query ? "?" + req.query : "") + " [" +
           req.authorization + "]";
  return r;
}

// Reads the body fully (up to 1 MiB) and answers with its length.
Response BodyLength(Request& req) {
  auto read = req.body->ReadBody(1 << 20, [](std::string_view, bool) { return false; });
  Response r;
  r.body = std::to_string(read.kept.size()) + (read.outcome == BodySource::Outcome::Decided ? " done" : " cut");
  return r;
}

TEST_F(ServerFixture, RequestFieldsAndKeepAlive) {
  Start(Echo);
  // Two pipelined requests on one connection, then one that closes.
  std::string out = Exchange(
      "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nAuthorization:   Bearer z  \r\n\r\n"
      "BREW http://h/c HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("GET /a b?x=1 [Bearer z]"), std::string::npos) << out;
  EXPECT_NE(out.find("BREW /c []"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /last []"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
}

TEST_F(ServerFixture, MalformedRequestsGet400) {
  Start(Echo);
  for (std::string raw : {"GET nopath HTTP/1.1\r\nHost: h\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n",
                          "GET /%4 HTTP/1.1\r\nHost: h\r\n\r\n", "NOT HTTP\r\n\r\n"}) {
    std::string out = Exchange(raw);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 ")) << raw << " -> " << out;
  }
}

TEST_F(ServerFixture, HeaderLimit) {
  Start(Echo);
  auto request_with = [](size_t total) {
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return head + std::string(total - head.size() - end.size(), 'a') + end;
  };
  EXPECT_TRUE(Exchange(request_with(16384)).starts_with("HTTP/1.1 200 "));
  std::string big = Exchange(request_with(16385));
  EXPECT_TRUE(big.starts_with("HTTP/1.1 431 ")) << big.substr(0, 100);
  EXPECT_NE(big.find("431 Request Header Fields Too Large"), std::string::npos);
  // Headers that keep coming are refused once past the limit, without
  // waiting for their end.
  int fd = Dial();
  td::SendAll(fd, "GET / HTTP/1.1\r\nX-Pad: " + std::string(40000, 'a'));
  std::string out = td::RecvAll(fd, Clock::now() + 5s);
  ::close(fd);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 431 ")) << out.substr(0, 100);
}

TEST_F(ServerFixture, SlowHeadersAreCutAtTheHeaderDeadline) {
  ServerSettings s;
  s.header_timeout = 400ms;
  s.request_timeout = 2000ms;
  Start(Echo, s);
  int fd = Dial();
  const auto t0 = Clock::now();
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    std::string head = "GET / HTTP/1.1\r\nX-Slow: ";
    for (size_t i = 0; !stop && i < 200; i++) {
      if (!td::SendAll(fd, i < head.size() ? head.substr(i, 1) : "a")) break;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::string out = td::RecvAll(fd, Clock::now() + 5s);
  const auto took = Clock::now() - t0;
  stop = true;
  trickle.join();
  ::close(fd);
  EXPECT_EQ(out, "");  // cut off without a reply
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 1500ms);
}

TEST_F(ServerFixture, IdleAndFirstRequestDeadlines) {
  ServerSettings s;
  s.header_timeout = 300ms;
  s.idle_timeout = 600ms;
  Start(Echo, s);
  // A connection that never sends is closed at the header deadline.
  int fd = Dial();
  auto t0 = Clock::now();
  EXPECT_EQ(td::RecvAll(fd, Clock::now() + 5s), "");
  EXPECT_LT(Clock::now() - t0, 1500ms);
  ::close(fd);
  // After a request the idle limit applies instead.
  fd = Dial();
  td::SendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  t0 = Clock::now();
  std::string out = td::RecvAll(fd, Clock::now() + 5s);
  auto took = Clock::now() - t0;
  ::close(fd);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 ")) << out;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 2000ms);
}

TEST_F(ServerFixture, SlowBodyIsCutAtTheRequestDeadline) {
  ServerSettings s;
  s.header_timeout = 300ms;
  s.request_timeout = 700ms;
  Start(BodyLength, s);
  int fd = Dial();
  const auto t0 = Clock::now();
  td::SendAll(fd, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc");
  std::string out = td::RecvAll(fd, Clock::now() + 5s);
  ::close(fd);
  EXPECT_LT(Clock::now() - t0, 2000ms);
  EXPECT_NE(out.find("\r\n\r\n3 cut"), std::string::npos) << out;
}

TEST_F(ServerFixture, ChunkedBodiesAreDecoded) {
  Start(BodyLength);
  std::string out = Exchange(
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n5;ext=1\r\ndefgh\r\n0\r\n\r\n");
  EXPECT_NE(out.find("\r\n\r\n8 done"), std::string::npos) << out;
}

// An HTTP/1.0 request with a Transfer-Encoding is served, then its
// connection closes even though it asked to be kept alive: what follows is
// never read as a request. With a length instead it stays open.
TEST_F(ServerFixture, ChunkedHttp10RequestClosesTheConnection) {
  Start(BodyLength);
  const std::string next = "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nxy";
  std::string out = Exchange(
      "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n" + next);
  EXPECT_NE(out.find("\r\n\r\n3 done"), std::string::npos) << out;
  EXPECT_EQ(out.find("2 done"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;

  int fd = Dial();
  td::SendAll(fd, next + next);
  std::string kept;
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until && kept.find("2 done", kept.find("2 done") + 1) == std::string::npos) {
    char buf[1024];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    kept.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_NE(kept.find("2 done", kept.find("2 done") + 1), std::string::npos) << kept;
}

TEST_F(ServerFixture, ContinueIsSentOnlyWhenTheHandlerReadsTheBody) {
  Start([](Request& req) {
    if (req.path == "/read") return BodyLength(req);
    Response r;
    r.status = 401;
    r.body = "no";
    return r;
  });
  // Refused before the body: no 100, and the connection closes because the
  // client will not send the body.
  int fd = Dial();
  td::SendAll(fd, "POST /no HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  std::string out = td::RecvAll(fd, Clock::now() + 5s);
  ::close(fd);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 401 ")) << out;
  EXPECT_EQ(out.find("100 Continue"), std::string::npos) << out;
  // Read: 100 first, the final reply only after the body.
  fd = Dial();
  td::SendAll(fd, "POST /read HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  td::SendAll(fd, "abcd");
  ::shutdown(fd, SHUT_WR);
  out = td::RecvAll(fd, Clock::now() + 5s);
  ::close(fd);
  EXPECT_NE(out.find("4 done"), std::string::npos) << out;
}

TEST_F(ServerFixture, UnreadBodiesAreDrainedOrTheConnectionCloses) {
  ServerSettings s;
  s.drain_limit = 1000;
  Start(Echo, s);
  // A small unread body is dropped and the next request on the connection
  // is served.
  std::string out = Exchange(
      "POST /one HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789"
      "GET /two HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("POST /one"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /two"), std::string::npos) << out;
  // A large one closes the connection after the reply.
  out = Exchange("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x'));
  EXPECT_NE(out.find("POST /big"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
}

TEST_F(ServerFixture, HeadRepliesCarryNoBody) {
  Start(Echo);
  std::string out = Exchange("HEAD /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 ")) << out;
  EXPECT_NE(out.find("Content-Length: 10\r\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\n")) << out;
}

TEST_F(ServerFixture, AFaultInAHandlerClosesOnlyItsConnection) {
  Start([](Request& req) -> Response {
    if (req.path == "/throw") throw std::runtime_error("boom");
    if (req.path == "/oom") throw std::bad_alloc();
    return Echo(req);
  });
  for (std::string path : {"/throw", "/oom"}) {
    EXPECT_EQ(Exchange("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n"), "") << path;
  }
  std::string out = Exchange("GET /fine HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_NE(out.find("GET /fine"), std::string::npos) << out;
}

TEST_F(ServerFixture, ShutdownClosesIdleConnectionsAndWaitsForActiveOnes) {
  std::atomic<bool> in_handler{false};
  Start([&](Request& req) {
    in_handler = true;
    std::this_thread::sleep_for(600ms);
    return Echo(req);
  });
  int idle = Dial();
  int active = Dial();
  td::SendAll(active, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!in_handler) std::this_thread::sleep_for(5ms);
  const auto t0 = Clock::now();
  EXPECT_TRUE(server_->Shutdown(3s));
  const auto took = Clock::now() - t0;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 2000ms);
  // The idle one was closed without a reply; the active one got its reply
  // and was closed after it.
  EXPECT_EQ(td::RecvAll(idle, Clock::now() + 2s), "");
  std::string out = td::RecvAll(active, Clock::now() + 2s);
  EXPECT_NE(out.find("GET /slow"), std::string::npos) << out;
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
  ::close(idle);
  ::close(active);
  EXPECT_EQ(server_->ConnectionCount(), 0u);
}

TEST_F(ServerFixture, ShutdownGivesUpAtItsDeadline) {
  std::atomic<bool> in_handler{false}, release{false};
  Start([&](Request& req) {
    in_handler = true;
    while (!release) std::this_thread::sleep_for(5ms);
    return Echo(req);
  });
  int fd = Dial();
  td::SendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  while (!in_handler) std::this_thread::sleep_for(5ms);
  const auto t0 = Clock::now();
  EXPECT_FALSE(server_->Shutdown(300ms));
  EXPECT_LT(Clock::now() - t0, 1000ms);
  release = true;
  td::RecvAll(fd, Clock::now() + 2s);
  ::close(fd);
}

// A body whose extent the server cannot know must not be run as a second
// request: the reply refuses it and the connection ends.
TEST_F(ServerFixture, TransferEncodingOtherThanFinalChunked) {
  std::atomic<int> calls{0};
  Start([&](Request& req) {
    ++calls;
    return BodyLength(req);
  });
  struct Case {
    const char* te;
    const char* want;
  };
  const Case cases[] = {
      {"identity", "HTTP/1.1 501 "},        {"gzip", "HTTP/1.1 501 "},
      {"gzip, chunked", "HTTP/1.1 501 "},   {"chunked, identity", "HTTP/1.1 400 "},
      {"chunked, chunked", "HTTP/1.1 400 "}, {"chunked, gzip", "HTTP/1.1 400 "},
      {",", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.te);
    // The "body" is itself a request; it must never be answered.
    const std::string smuggled = "GET /second HTTP/1.1\r\nHost: h\r\n\r\n";
    std::string out = Exchange("POST /rpc HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: " + std::string(c.te) +
                               "\r\n\r\n" + smuggled);
    EXPECT_TRUE(out.starts_with(c.want)) << out;
    EXPECT_EQ(out.find("HTTP/1.1", 1), std::string::npos) << out;
    EXPECT_NE(out.find("Connection: close"), std::string::npos) << out;
  }
  // Two fields add up to one list: chunked is not last here either.
  std::string split = Exchange(
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n"
      "0\r\n\r\n");
  EXPECT_TRUE(split.starts_with("HTTP/1.1 400 ")) << split;
  EXPECT_EQ(calls.load(), 0);

  // Chunked alone, in any letter case, is read as the body.
  std::string ok = Exchange(
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n"
      "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200 ")) << ok;
  EXPECT_NE(ok.find("3 done"), std::string::npos) << ok;
  EXPECT_EQ(calls.load(), 1);
}

// Past the cap the accept loop waits; a connection that sends nothing is
// ended by the header deadline and makes room for the next.
TEST_F(ServerFixture, ConnectionCap) {
  ServerSettings s;
  s.max_connections = 3;
  s.header_timeout = 400ms;
  Start(Echo, s);
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(Dial());
  // Let the three be accepted before the fourth arrives.
  const auto until = Clock::now() + 2s;
  while (server_->ConnectionCount() < 3 && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server_->ConnectionCount(), 3u);
  const auto t0 = Clock::now();
  int fd = Dial();
  td::SendAll(fd, "GET /fourth HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(150ms);
  EXPECT_LE(server_->ConnectionCount(), 3u);
  std::string out = td::RecvAll(fd, Clock::now() + 5s);
  const auto waited = Clock::now() - t0;
  ::close(fd);
  EXPECT_NE(out.find("GET /fourth"), std::string::npos) << out;
  // It was answered only once the idle ones had been cut off.
  EXPECT_GE(waited, 250ms);
  for (int i : idle) ::close(i);
}

// A handler that throws ends its connection without a reply and leaves one
// log line naming the call and the fault; the server goes on.
TEST_F(ServerFixture, HandlerFaultIsLogged) {
  Start([](Request& req) -> Response {
    if (req.path == "/named") req.call = "QuillmoraRunTool";
    if (req.path != "/fine") throw std::runtime_error("out of room");
    return Echo(req);
  });
  ::testing::internal::CaptureStderr();
  std::string named = Exchange("POST /named HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string plain = Exchange("GET /x\"y HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string fine = Exchange("GET /fine HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(named, "");
  EXPECT_EQ(plain, "");
  EXPECT_TRUE(fine.starts_with("HTTP/1.1 200 ")) << fine;
  EXPECT_NE(log.find(": \"QuillmoraRunTool\": out of room\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": \"GET\" \"/x\\\"y\": out of room\n"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// A body of `size` bytes ('a' + position % 26) written in pieces; counts
// the bodies alive.
std::atomic<int> g_streams_alive{0};
class PatternStream final : public StreamBody {
 public:
  explicit PatternStream(uint64_t size, uint64_t held = 0) : size_(size), held_(held) { ++g_streams_alive; }
  ~PatternStream() override { --g_streams_alive; }
  uint64_t size() const override { return size_; }
  uint64_t held_bytes() const override { return held_ != 0 ? held_ : size_; }
  bool WriteTo(json::Sink& sink) const override {
    std::string piece;
    for (uint64_t at = 0; at < size_;) {
      piece.clear();
      for (; at < size_ && piece.size() < 65536; at++) piece.push_back(static_cast<char>('a' + at % 26));
      if (!sink.Write(piece)) return false;
    }
    return true;
  }

 private:
  uint64_t size_;
  uint64_t held_;
};

Response Streaming(uint64_t size, uint64_t held = 0) {
  Response r;
  r.content_type = "application/json";
  r.stream = std::make_shared<PatternStream>(size, held);
  return r;
}

TEST_F(ServerFixture, StreamedBodiesCarryTheirExactLength) {
  Start([](Request& req) { return Streaming(req.path == "/big" ? 3'000'000 : 10); });
  std::string out = Exchange(
      "GET /big HTTP/1.1\r\nHost: h\r\n\r\n"
      "HEAD /big HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string want_big;
  for (uint64_t at = 0; at < 3'000'000; at++) want_big.push_back(static_cast<char>('a' + at % 26));
  const size_t first = out.find("\r\n\r\n");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(out.substr(0, first).find("Content-Length: 3000000"), std::string::npos) << out.substr(0, first);
  EXPECT_EQ(out.substr(first + 4, want_big.size()), want_big);
  // The HEAD reply announces the length and sends no body; the connection
  // goes on to the third request.
  std::string rest = out.substr(first + 4 + want_big.size());
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK")) << rest.substr(0, 200);
  EXPECT_NE(rest.find("Content-Length: 3000000"), std::string::npos);
  EXPECT_TRUE(rest.ends_with("\r\n\r\nabcdefghij")) << rest;
  EXPECT_EQ(g_streams_alive.load(), 0);
}

TEST_F(ServerFixture, AReplyThatMakesNoProgressEndsItsConnection) {
  ServerSettings s;
  s.send_timeout = 300ms;
  Start([](Request&) { return Streaming(256u << 20); }, s);
  int fd = Dial();
  td::SendAll(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // The client never reads: once the socket buffers are full the reply
  // stalls, the connection is closed and the body freed.
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until && g_streams_alive.load() == 0) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(g_streams_alive.load(), 1);
  while (Clock::now() < until && (server_->ConnectionCount() > 0 || g_streams_alive.load() > 0)) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  EXPECT_EQ(g_streams_alive.load(), 0);
  // What reached the client is the start of the reply, cut short.
  std::string got = td::RecvAll(fd, Clock::now() + 2s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got.substr(0, 100);
  EXPECT_LT(got.size(), size_t{256} << 20);
  ::close(fd);
}

// Streamed replies being sent hold at most max_held_reply_bytes between
// them: a large one that does not fit beside a client that stopped reading
// waits, then is answered 503; small ones still fit; once that client
// leaves, its room is free again.
TEST_F(ServerFixture, RepliesWaitingForTheirClientsAreBounded) {
  constexpr uint64_t kBig = 32u << 20;
  ServerSettings s;
  s.max_held_reply_bytes = 48u << 20;
  s.reply_room_wait = 1s;
  Start([](Request& req) { return Streaming(req.path == "/small" ? 10 : kBig); }, s);
  const int stalled = Stalled("/");
  ASSERT_GE(stalled, 0);

  std::string busy = Exchange("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503")) << busy.substr(0, 200);
  EXPECT_NE(busy.find("replies not yet read by their clients hold 33554432 bytes; a reply of 33554432 more "
                      "would pass the 50331648 allowed"),
            std::string::npos)
      << busy;
  std::string small = Exchange("GET /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(small.ends_with("\r\n\r\nabcdefghij")) << small;
  // While one large reply waits for room, another is refused at once.
  std::atomic<bool> waited_out{false};
  std::thread waiter([&] {
    busy = Exchange("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    waited_out = true;
  });
  std::this_thread::sleep_for(50ms);
  std::string second = Exchange("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_FALSE(waited_out.load());  // answered while the first still waited
  waiter.join();
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503")) << busy.substr(0, 200);
  EXPECT_TRUE(second.starts_with("HTTP/1.1 503")) << second.substr(0, 200);

  ::close(stalled);
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until && g_streams_alive.load() > 0) std::this_thread::sleep_for(5ms);
  std::string whole = Exchange("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(whole.starts_with("HTTP/1.1 200 OK")) << whole.substr(0, 200);
  const size_t body = whole.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(whole.size() - body - 4, kBig);
}

// A reply is counted at what it holds while it waits (a tree it is written
// from can take more than its bytes), not at its length.
TEST_F(ServerFixture, RepliesAreBoundedByWhatTheyHold) {
  ServerSettings s;
  s.max_held_reply_bytes = 48u << 20;
  s.reply_room_wait = 100ms;
  // 16 MiB each: holding their length two fit; holding twice it, one.
  Start([](Request& req) { return Streaming(16u << 20, req.path == "/tree" ? 32u << 20 : 0); }, s);
  const int stalled = Stalled("/tree");
  ASSERT_GE(stalled, 0);
  std::string tree = Exchange("GET /tree HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(tree.starts_with("HTTP/1.1 503")) << tree.substr(0, 200);
  EXPECT_NE(tree.find("hold 33554432 bytes; a reply of 33554432 more would pass the 50331648 allowed"),
            std::string::npos)
      << tree;
  std::string bytes = Exchange("GET /bytes HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(bytes.starts_with("HTTP/1.1 200 OK")) << bytes.substr(0, 200);
  ::close(stalled);
}

// A handler runs under a context of its call: it is cancelled when the
// client closes its end, and for every running call at shutdown.
TEST_F(ServerFixture, CallsAreCancelledWhenTheClientGoesAndAtShutdown) {
  std::atomic<int> running{0};
  std::atomic<int> cancelled{0};
  Start([&](Request& req) {
    ++running;
    const auto until = Clock::now() + 10s;
    const analysis::Context& ctx = analysis::Context::Background();
    while (!ctx.Cancelled() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    if (ctx.Cancelled()) ++cancelled;
    --running;
    return Echo(req);
  });
  // Outside a call nothing is cancelled.
  EXPECT_FALSE(analysis::Context::Background().Cancelled());

  int fd = Dial();
  td::SendAll(fd, "GET /gone HTTP/1.1\r\nHost: h\r\n\r\n");
  while (running == 0) std::this_thread::sleep_for(5ms);
  const auto t0 = Clock::now();
  ::close(fd);
  while (running > 0 && Clock::now() - t0 < 5s) std::this_thread::sleep_for(5ms);
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(cancelled.load(), 1);

  // A client that stays is not cancelled by another one leaving.
  int stay = Dial();
  td::SendAll(stay, "GET /stay HTTP/1.1\r\nHost: h\r\n\r\n");
  while (running == 0) std::this_thread::sleep_for(5ms);
  int other = Dial();
  ::close(other);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(running.load(), 1);
  const auto t1 = Clock::now();
  server_->Shutdown(2s);
  EXPECT_LT(Clock::now() - t1, 1s);
  EXPECT_EQ(cancelled.load(), 2);
  std::string out = td::RecvAll(stay, Clock::now() + 2s);
  EXPECT_NE(out.find("GET /stay"), std::string::npos) << out;
  ::close(stay);
}

// ---- JSON replies on the wire ----

api::Reply RowsReply(size_t n, size_t nan_at = SIZE_MAX) {
  std::vector<Item> items = Items(n);
  if (nan_at < n) items[nan_at].score = std::nan("");
  return api::ListReply("items", std::move(items), WriteItem);
}

struct WireReply {
  std::string head;
  std::string body;
  std::string content_length;
};

WireReply SplitReply(const std::string& raw) {
  WireReply r;
  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  const size_t at = r.head.find("Content-Length: ");
  if (at != std::string::npos) {
    r.content_length = r.head.substr(at + 16, r.head.find("\r\n", at) - at - 16);
  }
  return r;
}

TEST_F(ServerFixture, JsonRepliesReachTheClientAsTheirEncoding) {
  // The path names the rows ("/rows/N") and where a non-finite score goes
  // ("/rows/N/nan/I").
  Start([](Request& req) {
    size_t n = 0, nan_at = SIZE_MAX;
    std::sscanf(req.path.c_str(), "/rows/%zu/nan/%zu", &n, &nan_at);
    return writeJSON(rpcReply(RowsReply(n, nan_at)));
  });
  auto fetch = [&](const std::string& path) {
    return SplitReply(Exchange("GET " + path + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  };
  const std::string one = Encoded(rpcReply(RowsReply(1)));
  const std::string inline_most = Encoded(rpcReply(RowsReply(700)));
  const std::string past_inline = Encoded(rpcReply(RowsReply(1500)));
  const std::string blocks = Encoded(rpcReply(RowsReply(60000)));  // several MiB
  ASSERT_LT(inline_most.size(), kInlineReplyBytes);
  ASSERT_GT(past_inline.size(), kInlineReplyBytes);
  ASSERT_GT(blocks.size(), uint64_t{3} << 20);
  const std::string refused_at = [](uint64_t ceiling) {
    return "{\"error\":\"reply too large: a reply may take at most " + std::to_string(ceiling) +
           " bytes; lower max or narrow the range\"}\n";
  }(blocks.size() - 1);
  struct Case {
    std::string path;
    uint64_t ceiling;  // 0: the default
    std::string want;
  };
  const Case cases[] = {
      {"/rows/0", 0, "{\"result\":{\"items\":[]}}\n"},
      {"/rows/1", 0, one},
      {"/rows/1", one.size(), one},  // exactly at the ceiling
      {"/rows/1", one.size() - 1,
       "{\"error\":\"reply too large: a reply may take at most " + std::to_string(one.size() - 1) +
           " bytes; lower max or narrow the range\"}\n"},
      {"/rows/700", 0, inline_most},
      {"/rows/1500", 0, past_inline},
      {"/rows/60000", 0, blocks},
      {"/rows/60000", blocks.size(), blocks},
      {"/rows/60000", blocks.size() - 1, refused_at},
      // A fault anywhere in the answer is found, even past the ceiling.
      {"/rows/60000/nan/59999", 0, "{\"error\":\"json: unsupported value: NaN\"}\n"},
      {"/rows/60000/nan/59999", 1000, "{\"error\":\"json: unsupported value: NaN\"}\n"},
      {"/rows/60000/nan/3", 0, "{\"error\":\"json: unsupported value: NaN\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " ceiling " + std::to_string(c.ceiling));
    kit::SetMaxReplyBytesForTest(c.ceiling);
    const WireReply got = fetch(c.path);
    kit::SetMaxReplyBytesForTest(0);
    EXPECT_TRUE(got.head.starts_with("HTTP/1.1 200 OK\r\n")) << got.head;
    EXPECT_NE(got.head.find("Content-Type: application/json\r\n"), std::string::npos) << got.head;
    EXPECT_EQ(got.head.find("Transfer-Encoding"), std::string::npos) << got.head;
    EXPECT_EQ(got.content_length, std::to_string(c.want.size()));
    EXPECT_EQ(got.body.size(), c.want.size());
    EXPECT_TRUE(got.body == c.want) << got.body.substr(0, 200);
  }
}

TEST(ReplyCeiling, TheErrorGivesTheAdviceOfTheAnsweringTool) {
  testkit::TempDir dir("riduro-ceiling");
  const std::string path = dir.Write("doc.bin", std::string(4096, 'a') + "visit http://example.com/a now");
  api::Service svc;
  const std::string other = dir.Write("other.bin", std::string(4096, 'b'));
  ASSERT_TRUE(svc.QuillmoraLoadFile(other, false).has_value());
  ASSERT_TRUE(svc.QuillmoraLoadFile(path, true).has_value());
  struct Case {
    std::string tool, params, advice;
  };
  const Case cases[] = {
      {"diff", "{}", "narrow the range"},
      {"iocs", "{}", "narrow the range"},
      {"entropy", "{\"window\":16,\"step\":1}", "raise step or narrow the range"},
      {"strings", "{}", "lower max or narrow the range"},
      {"hex", "{}", "lower max or narrow the range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    auto params = json::DecodeFirst(c.params);
    ASSERT_TRUE(params.has_value());
    Result<api::Reply> answer = svc.QuillmoraRunToolReply(c.tool, params->value);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    kit::SetMaxReplyBytesForTest(20);
    const Response r = writeJSON(rpcReply(std::move(answer)));
    kit::SetMaxReplyBytesForTest(0);
    EXPECT_EQ(r.stream, nullptr);
    EXPECT_EQ(r.body, "{\"error\":\"reply too large: a reply may take at most 20 bytes; " + c.advice + "\"}\n");
  }
}

TEST(Listen, Addresses) {
  HttpServer s([](Request& r) { return Echo(r); });
  auto bad = s.Listen("nocolon");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("missing port"), std::string::npos);
  EXPECT_FALSE(s.Listen("127.0.0.1:99999").has_value());
  auto v6 = HttpServer([](Request& r) { return Echo(r); }).Listen("[::1]:0");
  if (v6) {
    EXPECT_TRUE(v6->starts_with("[::1]:")) << *v6;
  }
  auto local = HttpServer([](Request& r) { return Echo(r); }).Listen("localhost:0");
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(local->starts_with("127.0.0.1:")) << *local;
  auto ok = s.Listen("127.0.0.1:0");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->starts_with("127.0.0.1:"));
  EXPECT_NE(*ok, "127.0.0.1:0");
}

}  // namespace
}  // namespace quillmora::riduro
