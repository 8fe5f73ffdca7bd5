// End-to-end test harness: starts the real server binary, reads its start-up
// line and talks to it over loopback, one request per fresh connection.
//
//   quillmora::api::testing::Server srv;
//   ASSERT_TRUE(srv.ok());
//   auto state = srv.Result("QuillmoraState");
//   auto hex = srv.Tool("hex", "{}");  // after srv.LoadFile(path)
//
// Header-only; uses gtest macros to report harness failures.
#pragma once

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quillmora/kit/json.h"
#include "quillmora/testkit/testkit.h"

#ifndef QUILLMORA_SERVER_BIN
#error "QUILLMORA_SERVER_BIN must name the server binary"
#endif

namespace quillmora::api::testing {

struct HttpReply {
  int status = 0;
  // Names lower-cased, values with surrounding blanks removed, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of that header (name compared without case), "" when absent.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    }
    return {};
  }
};

namespace detail {

using Clock = std::chrono::steady_clock;

inline int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Splits "host:port" / "[v6]:port".
inline bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  port = std::string(addr.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !port.empty();
}

// A blocking TCP connection to addr with TCP_NODELAY, or -1.
inline int Dial(std::string_view addr) {
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// Writes all of data; false once the peer stops reading (reset, closed).
inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until end of stream or the deadline; a reset ends the read too.
inline std::string RecvAll(int fd, Clock::time_point deadline) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Parses one HTTP/1.1 reply from the bytes a closed connection delivered:
// status line, fields, then a Content-Length body, a chunked body, or the
// rest of the stream. Returns false when no status line is there.
inline bool ParseReply(std::string_view raw, HttpReply& out) {
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return false;
  std::string_view head = raw.substr(0, head_end);
  std::string_view rest = raw.substr(head_end + 4);
  auto line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) return false;
  out.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  if (line_end != std::string_view::npos) {
    std::string_view fields = head.substr(line_end + 2);
    while (!fields.empty()) {
      auto e = fields.find("\r\n");
      std::string_view line = fields.substr(0, e);
      fields = e == std::string_view::npos ? std::string_view{} : fields.substr(e + 2);
      auto c = line.find(':');
      if (c == std::string_view::npos) continue;
      out.headers.emplace_back(Lower(Trim(line.substr(0, c))), std::string(Trim(line.substr(c + 1))));
    }
  }
  const std::string te = Lower(out.header("transfer-encoding"));
  const std::string cl = out.header("content-length");
  if (te.find("chunked") != std::string::npos) {
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      if (e == std::string_view::npos) break;
      size_t n = std::strtoul(std::string(rest.substr(0, e)).c_str(), nullptr, 16);
      rest.remove_prefix(e + 2);
      if (n == 0 || n > rest.size()) break;
      out.body.append(rest.substr(0, n));
      rest.remove_prefix(n);
      if (rest.starts_with("\r\n")) rest.remove_prefix(2);
    }
  } else if (!cl.empty()) {
    size_t n = std::strtoul(cl.c_str(), nullptr, 10);
    out.body = std::string(rest.substr(0, n));
  } else {
    out.body = std::string(rest);
  }
  return true;
}

}  // namespace detail

// One server process per object.
class Server {
 public:
  // fork/exec QUILLMORA_SERVER_BIN -listen 127.0.0.1:0 (+ extra_args) and
  // read the start-up line from its standard output.
  explicit Server(std::vector<std::string> extra_args = {}) {
    std::vector<std::string> args = {QUILLMORA_SERVER_BIN, "-listen", "127.0.0.1:0"};
    for (auto& a : extra_args) args.push_back(std::move(a));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      ::close(fds[0]);
      ::close(fds[1]);
      pid_ = -1;
      return;
    }
    if (pid_ == 0) {
      // Child: only async-signal-safe calls until exec.
      ::dup2(fds[1], STDOUT_FILENO);
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
      // Only the standard three reach the server: whatever else the test
      // process holds open is not the server's.
      ::close_range(3, ~0U, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    stdout_fd_ = fds[0];

    // The start-up line: one JSON object and a newline.
    const auto deadline = detail::Clock::now() + std::chrono::seconds(20);
    std::string line;
    while (line.find('\n') == std::string::npos) {
      pollfd p{stdout_fd_, POLLIN, 0};
      int r = ::poll(&p, 1, detail::RemainingMs(deadline));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      char buf[512];
      ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    startup_line_ = line;
    auto nl = line.find('\n');
    if (nl == std::string::npos) {
      ADD_FAILURE() << "no start-up line from " << QUILLMORA_SERVER_BIN << " (got \"" << line << "\")";
      return;
    }
    auto decoded = kit::json::DecodeFirst(std::string_view(line).substr(0, nl));
    if (!decoded || decoded->value.kind() != kit::json::Value::Kind::Record) {
      ADD_FAILURE() << "start-up line is not a JSON object: " << line;
      return;
    }
    const auto& rec = decoded->value.as_record();
    const auto* a = rec.Find("addr");
    const auto* t = rec.Find("token");
    if (a == nullptr || t == nullptr || a->kind() != kit::json::Value::Kind::Text ||
        t->kind() != kit::json::Value::Kind::Text) {
      ADD_FAILURE() << "start-up line lacks addr/token: " << line;
      return;
    }
    addr_ = a->as_text();
    token_ = t->as_text();
    ok_ = true;
  }

  ~Server() {
    Stop();
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
  }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool ok() const { return ok_; }
  const std::string& addr() const { return addr_; }
  const std::string& token() const { return token_; }
  pid_t pid() const { return pid_; }
  // The raw first line (newline included) as read from standard output.
  const std::string& startup_line() const { return startup_line_; }

  // Sends sig and waits up to `wait` for the process to end (SIGKILL after
  // that). Returns the waitpid status, or -1 when there was no process.
  // Later calls return the first status.
  int Stop(int sig = SIGTERM, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    if (pid_ <= 0) return exit_status_;
    ::kill(pid_, sig);
    const auto deadline = detail::Clock::now() + wait;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) {
        status = -1;
        break;
      }
      if (detail::Clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        killed_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    exit_status_ = status;
    return status;
  }
  // True when Stop had to fall back to SIGKILL.
  bool killed() const { return killed_; }

  // A raw connection to the server (TCP_NODELAY set), or -1. The caller
  // closes it.
  int Dial() const { return detail::Dial(addr_); }

  // One request on a fresh connection (Connection: close). auth=true adds
  // "Authorization: Bearer <token>". A Content-Length is added for a
  // non-empty body, or for POST, unless headers carry Content-Length or
  // Transfer-Encoding; Host is added unless given.
  HttpReply Request(std::string_view method, std::string_view target, std::string_view body = {},
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    bool auth = true) const {
    HttpReply reply;
    int fd = Dial();
    if (fd < 0) {
      ADD_FAILURE() << "connect to " << addr_ << ": " << std::strerror(errno);
      return reply;
    }
    bool has_host = false, has_length = false;
    for (const auto& [n, v] : headers) {
      const std::string l = detail::Lower(n);
      has_host |= l == "host";
      has_length |= l == "content-length" || l == "transfer-encoding";
    }
    std::string req;
    req.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    if (!has_host) req += "Host: " + addr_ + "\r\n";
    req += "Connection: close\r\n";
    if (auth) req += "Authorization: Bearer " + token_ + "\r\n";
    for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
    if (!has_length && (!body.empty() || method == "POST")) {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req.append(body);
    // The server may answer and close before reading a long body; the reply
    // is read whatever happened to the write.
    detail::SendAll(fd, req);
    std::string raw = detail::RecvAll(fd, detail::Clock::now() + std::chrono::seconds(120));
    ::close(fd);
    if (!detail::ParseReply(raw, reply)) {
      ADD_FAILURE() << method << " " << target << ": no HTTP reply (got " << raw.size() << " bytes)";
    }
    return reply;
  }

  // POST /rpc {"method":<method>,"args":<args_json>}; the reply body parsed
  // (the whole reply object), or Null after a reported failure.
  kit::json::Value Rpc(std::string_view method, std::string_view args_json = "[]") const {
    auto quoted = kit::json::Encode(kit::json::Value(method));
    std::string body = "{\"method\":" + (quoted ? *quoted : std::string("\"\"")) +
                       ",\"args\":" + std::string(args_json) + "}";
    HttpReply r = Request("POST", "/rpc", body, {{"Content-Type", "application/json"}});
    if (r.status != 200) {
      ADD_FAILURE() << method << ": status " << r.status << " body " << r.body;
      return {};
    }
    auto decoded = kit::json::DecodeFirst(r.body);
    if (!decoded) {
      ADD_FAILURE() << method << ": reply is not JSON: " << r.body;
      return {};
    }
    return std::move(decoded->value);
  }

  // The "result" member of the reply (ADD_FAILURE and Null when it holds
  // "error").
  kit::json::Value Result(std::string_view method, std::string_view args_json = "[]") const {
    kit::json::Value v = Rpc(method, args_json);
    if (v.kind() != kit::json::Value::Kind::Record) return {};
    const auto& rec = v.as_record();
    if (const auto* e = rec.Find("error")) {
      ADD_FAILURE() << method << " " << args_json << " failed: "
                    << (e->kind() == kit::json::Value::Kind::Text ? e->as_text() : "?");
      return {};
    }
    if (const auto* res = rec.Find("result")) return *res;
    ADD_FAILURE() << method << ": reply has neither result nor error";
    return {};
  }

  // The "error" text of the reply ("" and ADD_FAILURE when it succeeded).
  std::string Error(std::string_view method, std::string_view args_json = "[]") const {
    kit::json::Value v = Rpc(method, args_json);
    if (v.kind() != kit::json::Value::Kind::Record) return {};
    if (const auto* e = v.as_record().Find("error")) {
      if (e->kind() == kit::json::Value::Kind::Text) return e->as_text();
    }
    ADD_FAILURE() << method << " " << args_json << ": expected an error";
    return {};
  }

  // The document state after loading path for editing (Null, with a
  // failure, when it did not load).
  kit::json::Value LoadFile(const std::string& path) const {
    return Result("QuillmoraLoadFile", "[" + Quoted(path) + ",false]");
  }
  // The result of a tool run with params (a JSON object or null text).
  kit::json::Value Tool(std::string_view tool, std::string_view params) const {
    return Result("QuillmoraRunTool", ToolArgs(tool, params));
  }
  // The error text of a tool run that must fail.
  std::string ToolError(std::string_view tool, std::string_view params) const {
    return Error("QuillmoraRunTool", ToolArgs(tool, params));
  }

 private:
  static std::string Quoted(std::string_view text) {
    auto e = kit::json::Encode(kit::json::Value(text));
    return e ? *e : std::string("\"\"");
  }
  static std::string ToolArgs(std::string_view tool, std::string_view params) {
    return "[" + Quoted(tool) + "," + std::string(params) + "]";
  }

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  bool ok_ = false;
  bool killed_ = false;
  int exit_status_ = -1;
  std::string addr_;
  std::string token_;
  std::string startup_line_;
};

// A fixture with a server of its own and a temporary directory for the
// files it is given.
class ServerTest : public testkit::TempDirTest {
 protected:
  explicit ServerTest(std::string_view prefix = "quillmora-e2e") : TempDirTest(prefix) {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    ASSERT_TRUE(srv_.ok());
  }

  Server srv_;
};

}  // namespace quillmora::api::testing
