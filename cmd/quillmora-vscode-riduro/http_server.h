// HTTP/1.1 over a TCP listener: one thread per connection, Boost.Beast's
// parser and serializer, absolute deadlines for headers and whole requests,
// an idle limit between kept-alive requests, a header size cap, and a
// graceful shutdown with a deadline.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "bridge.h"

namespace quillmora::riduro {

struct ServerSettings {
  std::chrono::milliseconds header_timeout{5000};    // first byte (or accept) to end of headers
  std::chrono::milliseconds request_timeout{15000};  // first byte (or accept) to end of body
  std::chrono::milliseconds idle_timeout{60000};     // between kept-alive requests
  size_t header_limit = 16384;                       // request line plus fields
  // A body the handler left unread is read and dropped up to this many
  // bytes so the connection can be kept; a longer one closes it.
  size_t drain_limit = 256 * 1024;
  // Connections served at once, each on a thread of its own; past it the
  // accept loop waits for one to end (the header deadline ends idle ones).
  size_t max_connections = 512;
  // A reply that makes no progress for this long (the client stopped
  // reading) ends its connection, and its memory is freed.
  std::chrono::milliseconds send_timeout{60000};
  // A streamed reply holds what it is made from until its client has read
  // it all. Those being sent may hold this many bytes between them; a new
  // one that does not fit waits up to reply_room_wait for room (one such
  // reply at a time; others are refused at once), and is then answered 503
  // instead, its memory freed.
  uint64_t max_held_reply_bytes = uint64_t{2} << 30;
  std::chrono::milliseconds reply_room_wait{5000};
};

// The error Serve returns once Shutdown has stopped it.
inline constexpr std::string_view kServerClosed = "http: Server closed";

class HttpServer {
 public:
  using Handler = std::function<Response(Request&)>;
  explicit HttpServer(Handler handler, ServerSettings settings = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; returns the bound address as host:port.
  Result<std::string> Listen(const std::string& address);
  // Accepts until Shutdown (then fails with kServerClosed); an accept
  // failure that is not transient ends it with that error.
  Status Serve();
  // Stops accepting, closes idle connections and waits up to `deadline` for
  // the active ones. True when every connection finished in time.
  bool Shutdown(std::chrono::milliseconds deadline);
  // Connections currently open (for tests).
  size_t ConnectionCount() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// host:port of a socket address ("[v6]:port" for IPv6).
std::string formatAddress(const ::sockaddr* sa);

}  // namespace quillmora::riduro
