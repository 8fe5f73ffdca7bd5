// The HTTP server: Beast parses and serializes, this file owns the sockets.
// Sockets stay blocking; every read first polls against the deadline of the
// phase it belongs to, so a client that trickles bytes is cut off when the
// phase's absolute deadline passes, not when one read stalls.

#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <optional>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/core/string.hpp>

#include "quillmora/analysis/context.h"
#include "quillmora/kit/json_writer.h"
#include "quillmora/kit/text.h"

namespace quillmora::riduro {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using kit::Fail;

struct HttpServer::State {
  Handler handler;
  ServerSettings settings;
  int listen_fd = -1;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool shutting_down = false;
  struct Conn {
    int fd = -1;
    bool idle = true;
  };
  std::map<uint64_t, Conn> conns;
  uint64_t next_id = 0;

  // Registers a connection; false when the server is already stopping.
  bool Add(uint64_t& id, int fd) {
    std::lock_guard lk(mu);
    if (shutting_down) return false;
    id = next_id++;
    conns.emplace(id, Conn{fd, true});
    return true;
  }
  void Remove(uint64_t id) {
    std::lock_guard lk(mu);
    conns.erase(id);
    cv.notify_all();
  }
  // Marks the connection idle (waiting for a request) or active; false when
  // the server is stopping, and the connection should end.
  bool SetIdle(uint64_t id, bool idle) {
    std::lock_guard lk(mu);
    if (shutting_down) return false;
    conns[id].idle = idle;
    return true;
  }
  bool Stopping() const {
    std::lock_guard lk(mu);
    return shutting_down;
  }
  // Calls in flight, each with the context its engines test: cancelled when
  // its client goes away (the watcher sees the connection closed) or when
  // the server shuts down, so a tool stops at its next cancellation point
  // and releases the engine lock.
  struct Call {
    int fd = -1;
    analysis::Context* ctx = nullptr;
  };
  std::map<uint64_t, Call> calls;  // by connection id
  std::condition_variable watch_cv;
  bool watching = false;

  void BeginCall(uint64_t id, int fd, analysis::Context& ctx) {
    std::lock_guard lk(mu);
    calls[id] = Call{fd, &ctx};
    if (shutting_down) ctx.Cancel();
    watch_cv.notify_all();
  }
  void EndCall(uint64_t id) {
    std::lock_guard lk(mu);
    calls.erase(id);
  }
  // Until stopped: every 100 ms, cancels the calls whose client has closed
  // its end or whose connection failed.
  void Watch() {
    std::unique_lock lk(mu);
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    while (watching) {
      if (calls.empty()) {
        watch_cv.wait(lk, [&] { return !watching || !calls.empty(); });
        continue;
      }
      fds.clear();
      ids.clear();
      for (const auto& [id, c] : calls) {
        if (c.ctx->Cancelled()) continue;
        fds.push_back(pollfd{c.fd, POLLRDHUP, 0});
        ids.push_back(id);
      }
      // A descriptor is closed only after its call has ended, which needs
      // this lock: none of these can be closed or reused while polled.
      if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) > 0) {
        for (size_t i = 0; i < fds.size(); ++i) {
          if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
          if (auto it = calls.find(ids[i]); it != calls.end()) it->second.ctx->Cancel();
        }
      }
      watch_cv.wait_for(lk, std::chrono::milliseconds(100), [&] { return !watching; });
    }
  }

  // The bytes of the streamed replies being sent, bounded by
  // settings.max_held_reply_bytes, and whether a reply is waiting for room.
  uint64_t held_reply_bytes = 0;
  bool reply_waiting = false;
  std::condition_variable room_cv;

  // Takes room for a streamed reply of n bytes. One reply at a time may
  // wait, up to reply_room_wait, for those being sent to finish: a waiting
  // reply holds its memory too, so any other that does not fit meanwhile is
  // refused at once. False when there is no room (or the server is
  // stopping); `held` reports the bytes held by the others.
  bool TakeReplyRoom(uint64_t n, uint64_t& held) {
    std::unique_lock lk(mu);
    const uint64_t cap = settings.max_held_reply_bytes;
    auto fits = [&] { return n <= cap && held_reply_bytes <= cap - n; };
    bool ok = !shutting_down && fits();
    if (!ok && !shutting_down && !reply_waiting && n <= cap) {
      reply_waiting = true;
      ok = room_cv.wait_for(lk, settings.reply_room_wait, [&] { return shutting_down || fits(); }) &&
           !shutting_down;
      reply_waiting = false;
    }
    held = held_reply_bytes;
    if (ok) held_reply_bytes += n;
    return ok;
  }
  void GiveReplyRoom(uint64_t n) {
    if (n == 0) return;
    std::lock_guard lk(mu);
    held_reply_bytes -= n;
    room_cv.notify_all();
  }

  // Waits while the connection cap is reached; false once stopping.
  bool WaitForRoom() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return shutting_down || conns.size() < settings.max_connections; });
    return !shutting_down;
  }
};

namespace {

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sends all of data unless the peer makes no room for it for `timeout`:
// each piece that leaves starts the wait afresh.
bool SendWithin(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    pollfd pfd{fd, POLLOUT, 0};
    int r = ::poll(&pfd, 1, RemainingMs(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      if (Clock::now() >= deadline) return false;
      continue;
    }
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
    deadline = Clock::now() + timeout;
  }
  return true;
}

// The socket end of a streamed reply body.
class SocketSink final : public json::Sink {
 public:
  SocketSink(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
  bool Write(std::string_view piece) override { return SendWithin(fd_, piece, timeout_); }
  std::string failure() const override { return "write: peer stopped reading"; }

 private:
  int fd_;
  std::chrono::milliseconds timeout_;
};

std::string HttpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Splits a request target into its decoded path and raw query. The
// absolute form ("http://host/path") is accepted; anything else that does
// not start with "/" is refused, as is a malformed percent escape.
bool ParseTarget(std::string_view target, std::string& path, std::string& query, bool& has_query) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto scheme_end = target.find("//") + 2;
    auto slash = target.find_first_of("/?", scheme_end);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with("?")) {
      query = std::string(target.substr(1));
      has_query = true;
      path = "/";
      return true;
    }
  }
  if (!target.starts_with("/")) return false;
  auto q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) {
    query = std::string(target.substr(q + 1));
    has_query = true;
  }
  path.clear();
  for (size_t i = 0; i < raw_path.size(); i++) {
    char c = raw_path[i];
    if (c == '%') {
      if (i + 2 >= raw_path.size()) return false;
      int hi = kit::HexDigitValue(raw_path[i + 1]), lo = kit::HexDigitValue(raw_path[i + 2]);
      if (hi < 0 || lo < 0) return false;
      path.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      path.push_back(c);
    }
  }
  return true;
}

std::string_view SV(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

// Blanks and tabs around a field value are not part of it (and nothing
// else is: other white space belongs to the value).
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// 0 when the request's Transfer-Encoding leaves its body readable: none,
// or "chunked" alone. A coding other than chunked is not implemented (501);
// chunked anywhere but last, twice, or an empty list is malformed (400).
template <class Fields>
int CheckTransferEncoding(const Fields& msg) {
  auto [first, last] = msg.equal_range(http::field::transfer_encoding);
  if (first == last) return 0;
  std::vector<std::string> codings;
  for (auto it = first; it != last; ++it) {
    std::string_view v = SV(it->value());
    while (!v.empty()) {
      const size_t comma = v.find(',');
      std::string_view item = TrimOWS(v.substr(0, comma));
      // Parameters (";q=...") belong to the coding before them.
      item = TrimOWS(item.substr(0, item.find(';')));
      if (!item.empty()) codings.push_back(kit::ToLowerASCII(item));
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  if (codings.empty()) return 400;
  bool other = false;
  for (size_t i = 0; i < codings.size(); ++i) {
    if (codings[i] == "chunked") {
      if (i + 1 != codings.size()) return 400;
    } else {
      other = true;
    }
  }
  return other ? 501 : 0;
}

enum class ReadStatus { Data, Eof, Timeout, Error };

// One connection, served on its own thread.
class Connection final : public BodySource {
 public:
  Connection(std::shared_ptr<HttpServer::State> st, int fd, uint64_t id, Clock::time_point accepted)
      : st_(std::move(st)), fd_(fd), id_(id), accepted_(accepted) {}

  void Run() {
    bool first = true;
    for (;;) {
      Clock::time_point start;
      if (in_.size() == 0) {
        if (!st_->SetIdle(id_, true)) return;
        const auto wait_until =
            first ? accepted_ + st_->settings.header_timeout : Clock::now() + st_->settings.idle_timeout;
        ReadStatus rs = Fill(wait_until);
        if (!st_->SetIdle(id_, false)) return;
        if (rs != ReadStatus::Data) return;
        start = first ? accepted_ : Clock::now();
      } else {
        // Pipelined bytes already here: the next request has begun.
        if (!st_->SetIdle(id_, false)) return;
        start = Clock::now();
      }
      first = false;
      if (!ServeOne(start)) return;
    }
  }

  // BodySource: the body of the request being answered.
  Read ReadBody(size_t cap, const Probe& probe) override {
    Read out;
    if (!parser_) return out;
    body_taken_ = true;
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      if (!SendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n")) {
        out.error = "write: broken pipe";
        return out;
      }
    }
    auto& p = *parser_;
    for (;;) {
      if (p.is_done()) {
        probe(out.kept, true);
        out.outcome = Outcome::Decided;
        return out;
      }
      size_t got = 0;
      boost::system::error_code ec;
      if (in_.size() > 0) {
        char buf[65536];
        p.get().body().data = buf;
        p.get().body().size = sizeof buf;
        size_t used = p.put(in_.data(), ec);
        in_.consume(used);
        if (ec == http::error::need_buffer) ec = {};
        got = sizeof buf - p.get().body().size;
        if (ec && ec != http::error::need_more) {
          out.error = "http: " + ec.message();
          failed_ = true;
          return out;
        }
        if (got > 0) {
          const size_t room = cap - out.kept.size();
          if (got > room) {
            out.kept.append(buf, room);
            out.outcome = probe(out.kept, false) ? Outcome::Decided : Outcome::OverLimit;
            return out;
          }
          out.kept.append(buf, got);
          if (p.is_done()) continue;
          if (probe(out.kept, false)) {
            out.outcome = Outcome::Decided;
            return out;
          }
          continue;
        }
        if (used > 0 && !ec) continue;
      }
      ReadStatus rs = Fill(request_deadline_);
      if (rs == ReadStatus::Data) continue;
      failed_ = true;
      if (rs == ReadStatus::Eof) {
        out.error = "unexpected EOF";
      } else if (rs == ReadStatus::Timeout) {
        out.error = "read tcp " + peer_ + ": i/o timeout";
      } else {
        out.error = "read tcp " + peer_ + ": " + kit::ErrnoText(last_errno_);
      }
      return out;
    }
  }

  void set_peer(std::string p) { peer_ = std::move(p); }

 private:
  // Reads what is available into in_, waiting until deadline at most.
  ReadStatus Fill(Clock::time_point deadline) {
    for (;;) {
      pollfd pfd{fd_, POLLIN, 0};
      int r = ::poll(&pfd, 1, RemainingMs(deadline));
      if (r < 0) {
        if (errno == EINTR) continue;
        last_errno_ = errno;
        return ReadStatus::Error;
      }
      if (r == 0) {
        if (Clock::now() >= deadline) return ReadStatus::Timeout;
        continue;
      }
      auto buf = in_.prepare(65536);
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        last_errno_ = errno;
        return ReadStatus::Error;
      }
      if (n == 0) return ReadStatus::Eof;
      in_.commit(static_cast<size_t>(n));
      return ReadStatus::Data;
    }
  }

  // One line naming the request that failed: the service method when the
  // handler named one, else the HTTP method and path (quoted: they are the
  // client's bytes).
  void LogHandlerFault(const Request& req, std::string_view what) {
    std::string line = "http: handler failed for " + peer_ + ": ";
    line += req.call.empty() ? kit::Quote(req.method) + " " + kit::Quote(req.path) : kit::Quote(req.call);
    line += ": ";
    line += what;
    logLine(line);
  }

  // Writes a reply; false when the peer has gone or stopped reading.
  bool Write(Response& res, bool keep_alive, bool head) {
    if (res.stream) return WriteStream(res, keep_alive, head);
    http::response<http::string_body> m{static_cast<http::status>(res.status), 11};
    SetHeaders(m, res);
    m.body() = std::move(res.body);
    m.prepare_payload();
    m.keep_alive(keep_alive);
    http::serializer<false, http::string_body> sr{m};
    if (head) sr.split(true);
    return Serialize(sr, head);
  }

  template <class Message>
  static void SetHeaders(Message& m, const Response& res) {
    m.set(http::field::date, HttpDate());
    if (!res.content_type.empty()) m.set(http::field::content_type, res.content_type);
    if (res.nosniff) m.set("X-Content-Type-Options", "nosniff");
    if (!res.location.empty()) m.set(http::field::location, res.location);
  }

  // Sends what the serializer offers (only the header when header_only),
  // each piece in one send, so a reply leaves as few packets as its size
  // allows.
  template <class Serializer>
  bool Serialize(Serializer& sr, bool header_only) {
    boost::system::error_code ec;
    std::string out;
    while (!(header_only ? sr.is_header_done() : sr.is_done())) {
      out.clear();
      sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
          boost::asio::const_buffer b = *it;
          out.append(static_cast<const char*>(b.data()), b.size());
        }
      });
      if (ec) return false;
      if (!SendWithin(fd_, out, st_->settings.send_timeout)) return false;
      sr.consume(out.size());
    }
    return true;
  }

  // The header with the streamed body's exact length, then the body as it
  // is written, a buffer (64 KiB) at a time.
  bool WriteStream(Response& res, bool keep_alive, bool head) {
    http::response<http::empty_body> m{static_cast<http::status>(res.status), 11};
    SetHeaders(m, res);
    m.content_length(res.stream->size());
    m.keep_alive(keep_alive);
    http::serializer<false, http::empty_body> sr{m};
    sr.split(true);
    if (!Serialize(sr, true)) return false;
    if (head) return true;
    SocketSink sink(fd_, st_->settings.send_timeout);
    return res.stream->WriteTo(sink);
  }

  // Plain-text reply of the server itself, then the connection ends.
  void Refuse(int status, std::string_view text) {
    Response res;
    res.status = status;
    res.content_type = "text/plain; charset=utf-8";
    res.body = std::string(text);
    Write(res, false, false);
    LingerClose();
  }

  // Stops sending, then reads and drops what the client still sends for a
  // short while, so the reply is not lost to a reset caused by unread bytes.
  void LingerClose() {
    ::shutdown(fd_, SHUT_WR);
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    size_t dropped = 0;
    char buf[65536];
    while (dropped < (8u << 20)) {
      pollfd pfd{fd_, POLLIN, 0};
      int r = ::poll(&pfd, 1, RemainingMs(until));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      dropped += static_cast<size_t>(n);
    }
  }

  // Reads and drops the rest of a body the handler did not take, up to the
  // drain limit and within the request deadline. True when it all arrived.
  bool Drain() {
    auto& p = *parser_;
    size_t dropped = 0;
    char buf[65536];
    while (!p.is_done()) {
      if (dropped > st_->settings.drain_limit) return false;
      boost::system::error_code ec;
      if (in_.size() > 0) {
        p.get().body().data = buf;
        p.get().body().size = sizeof buf;
        size_t used = p.put(in_.data(), ec);
        in_.consume(used);
        if (ec == http::error::need_buffer) ec = {};
        if (ec && ec != http::error::need_more) return false;
        dropped += sizeof buf - p.get().body().size;
        if (used > 0 && !ec) continue;
      }
      if (p.is_done()) break;
      if (Fill(request_deadline_) != ReadStatus::Data) return false;
    }
    return true;
  }

  // One request and its reply. False when the connection must end.
  bool ServeOne(Clock::time_point start) {
    const auto header_deadline = start + st_->settings.header_timeout;
    request_deadline_ = start + st_->settings.request_timeout;
    parser_.emplace();
    auto& p = *parser_;
    p.header_limit(static_cast<std::uint32_t>(st_->settings.header_limit));
    // No body limit in the parser: the endpoint applies its own rule to the
    // decoded bytes. (Boost 1.74 compares a declared length against an empty
    // limit as "greater", so the largest value stands for "none".)
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    expect_continue_ = false;
    continue_sent_ = false;
    failed_ = false;
    body_taken_ = false;

    const size_t limit = st_->settings.header_limit;
    size_t scanned = 0;  // bytes already known to hold no end of headers
    for (;;) {
      // The request line and fields, up to and including the blank line
      // that ends them, may take `limit` bytes; Beast's own cap counts the
      // request line apart, so the cap is applied here first.
      {
        std::string_view have(static_cast<const char*>(in_.data().data()), in_.size());
        have = have.substr(0, limit);
        const size_t from = scanned > 3 ? scanned - 3 : 0;
        if (have.find("\r\n\r\n", from) == std::string_view::npos) {
          scanned = have.size();
          if (in_.size() >= limit) {
            Refuse(431, "431 Request Header Fields Too Large");
            return false;
          }
          ReadStatus rs = Fill(std::min(header_deadline, request_deadline_));
          if (rs != ReadStatus::Data) return false;  // cut off: nothing is answered
          continue;
        }
      }
      boost::system::error_code ec;
      size_t used = p.put(in_.data(), ec);
      in_.consume(used);
      if (!ec && p.is_header_done()) break;
      if (ec == http::error::header_limit) {
        Refuse(431, "431 Request Header Fields Too Large");
        return false;
      }
      if (ec && ec != http::error::need_more) {
        Refuse(400, "400 Bad Request");
        return false;
      }
      // The whole header block is here, so the parser cannot want more.
      Refuse(400, "400 Bad Request");
      return false;
    }

    auto& msg = p.get();
    Request req;
    req.method = std::string(SV(msg.method_string()));
    if (!ParseTarget(SV(msg.target()), req.path, req.query, req.has_query)) {
      Refuse(400, "400 Bad Request");
      return false;
    }
    if (int status = CheckTransferEncoding(msg); status != 0) {
      // The body's extent is unknown: nothing after these headers can be
      // read as a request of its own.
      Refuse(status, status == 501 ? "501 Not Implemented" : "400 Bad Request");
      return false;
    }
    auto authz = msg.find(http::field::authorization);
    if (authz != msg.end()) req.authorization = std::string(TrimOWS(SV(authz->value())));
    if (msg.version() >= 11) {
      auto ex = msg.find(http::field::expect);
      expect_continue_ =
          ex != msg.end() && kit::EqualFold(TrimOWS(SV(ex->value())), "100-continue");
    }
    req.body = this;
    const bool head = msg.method() == http::verb::head;
    bool keep = p.keep_alive();
    // Transfer codings are HTTP/1.1's: an HTTP/1.0 message that names one
    // has framing a peer may read otherwise, so it is served and then the
    // connection closes, whatever it asked.
    if (msg.version() < 11 && msg.find(http::field::transfer_encoding) != msg.end()) keep = false;

    Response res;
    {
      // The engines the handler reaches run under this call's context.
      analysis::Context ctx;
      const analysis::Context::Scope scope(ctx);
      st_->BeginCall(id_, fd_, ctx);
      struct End {
        HttpServer::State& st;
        uint64_t id;
        ~End() { st.EndCall(id); }
      } end{*st_, id_};
      try {
        res = st_->handler(req);
      } catch (const std::exception& e) {
        // The connection ends without a reply; the server goes on.
        LogHandlerFault(req, e.what());
        return false;
      } catch (...) {
        LogHandlerFault(req, "unknown exception");
        return false;
      }
    }

    if (res.close || failed_) keep = false;
    if (keep && !p.is_done()) {
      if (body_taken_) {
        // The handler stopped reading part-way (it had what it needed, or
        // the body was too long): the rest is not waited for.
        keep = false;
      } else if (expect_continue_ && !continue_sent_) {
        // A client waiting for "100 Continue" that never came sends no body.
        keep = false;
      } else {
        // An untouched body is read and dropped when it is short, so the
        // connection can serve the next request.
        auto remaining = p.content_length_remaining();
        if ((remaining && *remaining > st_->settings.drain_limit) || !Drain()) keep = false;
      }
    }
    if (keep && st_->Stopping()) keep = false;
    // Room for a streamed reply among those being sent, or a 503 in its
    // place (the reply, and what it holds, dropped here).
    uint64_t room = 0;
    if (res.stream && !head) {
      const uint64_t n = res.stream->held_bytes();
      uint64_t held = 0;
      if (st_->TakeReplyRoom(n, held)) {
        room = n;
      } else {
        res = Response{};
        res.status = 503;
        res.content_type = "text/plain; charset=utf-8";
        res.nosniff = true;
        res.body = kit::Sprintf(
            "503 Service Unavailable: replies not yet read by their clients hold %llu bytes; a reply of %llu more "
            "would pass the %llu allowed; retry once they are read\n",
            static_cast<unsigned long long>(held), static_cast<unsigned long long>(n),
            static_cast<unsigned long long>(st_->settings.max_held_reply_bytes));
      }
    }
    struct GiveRoom {
      HttpServer::State& st;
      uint64_t n;
      ~GiveRoom() { st.GiveReplyRoom(n); }
    } give{*st_, room};
    if (!Write(res, keep, head)) return false;
    if (!keep) {
      LingerClose();
      return false;
    }
    parser_.reset();
    return true;
  }

  std::shared_ptr<HttpServer::State> st_;
  int fd_;
  uint64_t id_;
  Clock::time_point accepted_;
  std::string peer_;
  boost::beast::flat_buffer in_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Clock::time_point request_deadline_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool failed_ = false;
  bool body_taken_ = false;  // the handler read (some of) the body
  int last_errno_ = 0;
};

void ServeConnection(std::shared_ptr<HttpServer::State> st, int fd, uint64_t id,
                     Clock::time_point accepted, std::string peer) {
  try {
    Connection c(st, fd, id, accepted);
    c.set_peer(std::move(peer));
    c.Run();
  } catch (...) {
    // A fault while reading or answering a request (std::bad_alloc
    // included; the handler's own are logged where they happen): that
    // connection is closed without a reply; the server goes on.
  }
  ::close(fd);
  st->Remove(id);
}

bool TransientAcceptError(int e) {
  switch (e) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string formatAddress(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(s6->sin6_port));
  }
  const auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
  ::inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(s4->sin_port));
}

HttpServer::HttpServer(Handler handler, ServerSettings settings)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->settings = settings;
}

HttpServer::~HttpServer() {
  if (state_->listen_fd >= 0) {
    ::close(state_->listen_fd);
    state_->listen_fd = -1;
  }
}

Result<std::string> HttpServer::Listen(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Fail("listen tcp " + address + ": address " + address + ": missing port in address");
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty()) port = "0";
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    return Fail("listen tcp: address " + port + ": invalid port");
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return Fail("listen tcp " + address + ": lookup " + (host.empty() ? port : host) + ": " +
                kit::ToLowerASCII(::gai_strerror(gai)));
  }
  // With no host, prefer the dual-stack IPv6 wildcard, as a listener on
  // every interface should take both families.
  std::vector<addrinfo*> order;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) order.push_back(ai);
  // A name with addresses of both families ("localhost") listens on its
  // IPv4 address, like a literal loopback address would.
  std::stable_partition(order.begin(), order.end(), [&](addrinfo* ai) {
    return host.empty() ? ai->ai_family == AF_INET6 : ai->ai_family == AF_INET;
  });
  std::string last_error = "no address";
  int fd = -1;
  for (addrinfo* ai : order) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = "socket: " + kit::ErrnoText(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last_error = "bind: " + kit::ErrnoText(errno);
      ::close(fd);
      fd = -1;
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last_error = "listen: " + kit::ErrnoText(errno);
      ::close(fd);
      fd = -1;
      continue;
    }
    break;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return Fail("listen tcp " + address + ": " + last_error);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int e = errno;
    ::close(fd);
    return Fail("listen tcp " + address + ": getsockname: " + kit::ErrnoText(e));
  }
  if (state_->listen_fd >= 0) ::close(state_->listen_fd);
  state_->listen_fd = fd;
  return formatAddress(reinterpret_cast<sockaddr*>(&ss));
}

Status HttpServer::Serve() {
  auto st = state_;
  const int lfd = st->listen_fd;
  if (lfd < 0) return Fail("http: server is not listening");
  // One watcher of disconnected clients per server, for as long as the
  // first Serve runs.
  std::thread watcher;
  {
    std::lock_guard lk(st->mu);
    if (!st->watching) {
      st->watching = true;
      watcher = std::thread([st] { st->Watch(); });
    }
  }
  struct StopWatching {
    HttpServer::State& st;
    std::thread& t;
    ~StopWatching() {
      if (!t.joinable()) return;
      {
        std::lock_guard lk(st.mu);
        st.watching = false;
        st.watch_cv.notify_all();
      }
      t.join();
    }
  } stop_watching{*st, watcher};
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // Every connection costs a thread before its token is checked: past
    // the cap, new ones wait in the listen queue.
    if (!st->WaitForRoom()) return Fail(std::string(kServerClosed));
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (st->Stopping()) {
      if (fd >= 0) ::close(fd);
      return Fail(std::string(kServerClosed));
    }
    if (fd < 0) {
      const int e = errno;
      if (TransientAcceptError(e)) {
        // Out of descriptors or memory, or a connection that died in the
        // queue: wait a little longer each time, then try again.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        if (e != EINTR && e != ECONNABORTED) std::this_thread::sleep_for(backoff);
        continue;
      }
      return Fail("accept tcp " + formatAddress(reinterpret_cast<sockaddr*>(&ss)) + ": " + kit::ErrnoText(e));
    }
    backoff = std::chrono::milliseconds(0);
    const auto accepted = Clock::now();
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint64_t id = 0;
    if (!st->Add(id, fd)) {
      ::close(fd);
      return Fail(std::string(kServerClosed));
    }
    std::string peer = formatAddress(reinterpret_cast<sockaddr*>(&ss));
    try {
      std::thread(ServeConnection, st, fd, id, accepted, std::move(peer)).detach();
    } catch (...) {
      // No thread to be had: drop this connection and slow down.
      ::close(fd);
      st->Remove(id);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

bool HttpServer::Shutdown(std::chrono::milliseconds deadline) {
  auto st = state_;
  const auto until = Clock::now() + deadline;
  std::unique_lock lk(st->mu);
  st->shutting_down = true;
  st->cv.notify_all();  // an accept loop waiting for room
  st->room_cv.notify_all();  // replies waiting for room among those being sent
  // Running calls stop at their next cancellation point.
  for (auto& [id, c] : st->calls) c.ctx->Cancel();
  // Wakes the accept loop; the descriptor itself is closed with the server.
  if (st->listen_fd >= 0) ::shutdown(st->listen_fd, SHUT_RDWR);
  for (auto& [id, c] : st->conns) {
    if (c.idle) ::shutdown(c.fd, SHUT_RDWR);
  }
  return st->cv.wait_until(lk, until, [&] { return st->conns.empty(); });
}

size_t HttpServer::ConnectionCount() const {
  std::lock_guard lk(state_->mu);
  return state_->conns.size();
}

}  // namespace quillmora::riduro
