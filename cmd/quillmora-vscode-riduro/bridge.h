// The localhost bridge: the bearer check, the two endpoints, the
// remote-procedure dispatch onto the service, and the process plumbing
// (flags, token, logging) that main() strings together.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/quillmora.h"
#include "quillmora/kit/error.h"
#include "quillmora/kit/json.h"
#include "quillmora/kit/json_writer.h"

namespace quillmora::riduro {

namespace json = kit::json;
using kit::Result;
using kit::Status;

// ---- HTTP exchange as the handlers see it ----

// The body of the request being answered, read on demand. A handler that
// never asks for it leaves it to the server, which drops a short one and
// keeps the connection, or closes; a body read only in part always closes
// the connection after the reply.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the body, keeping at most `cap` bytes of it. After every read that
  // made progress, `probe(kept, complete)` may be asked whether it has seen
  // enough (`complete` is true once the whole body, no longer than cap, is
  // in). Returns:
  //   Decided     the probe said enough (the rest of the body stays unread),
  //   OverLimit   more than cap bytes arrived and the probe, asked a last
  //               time with the first cap bytes, did not decide,
  //   Failed      the connection failed or timed out; `error` says why.
  enum class Outcome { Decided, OverLimit, Failed };
  struct Read {
    Outcome outcome = Outcome::Failed;
    std::string kept;
    std::string error;
  };
  using Probe = std::function<bool(std::string_view kept, bool complete)>;
  virtual Read ReadBody(size_t cap, const Probe& probe) = 0;
};

struct Request {
  std::string method;         // as sent, case kept
  std::string path;           // percent-decoded, not yet cleaned
  std::string query;          // raw text after "?", if any
  bool has_query = false;
  std::string authorization;  // first "Authorization" value, blanks trimmed
  BodySource* body = nullptr;
  // Set by a handler to name what it is running (the service method); a
  // handler that throws is logged with it.
  std::string call;
};

// A body sent in pieces: its exact length is known beforehand (the
// Content-Length), and WriteTo produces those bytes into the sink.
class StreamBody {
 public:
  virtual ~StreamBody() = default;
  virtual uint64_t size() const = 0;
  // The memory it holds until it is sent, for the bound on replies waiting
  // for their clients: its size for a body sent from its encoded bytes.
  virtual uint64_t held_bytes() const { return size(); }
  // False when the sink failed (the peer stopped reading or went away).
  virtual bool WriteTo(json::Sink& sink) const = 0;
};

struct Response {
  int status = 200;
  std::string content_type;
  bool nosniff = false;
  std::string location;  // redirects only
  std::string body;
  std::shared_ptr<const StreamBody> stream;  // when set, sent instead of body
  bool close = false;  // end the connection after this reply
};

// ---- The application ----

struct rpcRequest {
  std::string Method;
  std::vector<json::Value> Args;  // raw: numbers keep their literal text
};

inline constexpr size_t kRPCBodyLimit = 1048576;
inline constexpr std::string_view kBodyTooLarge = "http: request body too large";

class riduroApp {
 public:
  riduroApp(std::shared_ptr<api::Service> service, std::string token);

  // Routes one request: the two exact paths behind the bearer check, the
  // server's own 404 for anything else.
  Response Serve(Request& req) const;

  // One wrapper per endpoint, identical: 401 "unauthorised" on a mismatch,
  // else the handler.
  using Handler = Response (riduroApp::*)(Request&) const;
  Response auth(Handler h, Request& req) const;
  Response handleHealth(Request& req) const;
  Response handleRPC(Request& req) const;

  api::Service& service() const { return *service_; }

 private:
  std::shared_ptr<api::Service> service_;
  std::string expected_auth_;  // "Bearer " + token
};

// Reads the first JSON value of the body into dest; a value that does not
// end within the first kRPCBodyLimit bytes fails with
// "http: request body too large".
Status decodeLimitedJSON(BodySource& body, rpcRequest& dest);
// Member names match "method" and "args" without regard to case; the last
// matching member wins; other members are ignored.
Status decodeRPCRequest(const json::Value& v, rpcRequest& dest);

// The dispatch: name checks, argument count, typed decoding, the call.
Result<api::Reply> callServiceReply(api::Service& svc, const std::string& method,
                                    const std::vector<json::Value>& args);
// The same, its answer as a value tree (tests).
Result<json::Value> callService(api::Service& svc, const std::string& method,
                                const std::vector<json::Value>& args);

// Operation table entry, exposed so tests can check names and arities.
enum class ParamKind { Text, Bool, Int64, Map };
struct Operation {
  std::string_view name;
  std::vector<ParamKind> params;
};
std::span<const Operation> serviceOperations();

// A 200 reply of content type application/json holding v and a newline.
// The reply is written once, whole, before anything is sent, so a value
// that cannot be encoded (a non-finite real) is answered with the encoder's
// error as the reply's "error", and one longer than kit::MaxReplyBytes()
// with kit::ReplyTooLarge(v.ceiling_advice()). A short reply is held as the
// body; a longer one is sent from its encoded blocks (see StreamBody), what
// it was written from freed on the side (serverLateFree) while it is sent.
// A long reply whose body counts its own bytes (api::ReplyBody::WrittenSize)
// is instead written only as it is sent, and freed once sent.
Response writeJSON(api::Reply v);
// Replies at most this long are encoded into Response::body.
inline constexpr uint64_t kInlineReplyBytes = 64 * 1024;
// What a reply longer than this was written from is freed on the side, and
// once such a reply is sent freed memory is handed back to the system when
// the server is next idle.
inline constexpr uint64_t kTrimAfterReplyBytes = 4 * 1024 * 1024;
// The rpcResponse of a call: {"result": v} or {"error": text}.
api::Reply rpcReply(Result<api::Reply> r);

// Plain-text reply in the form of the server's own errors.
Response plainText(int status, std::string_view text);

// The clean form of a URL path: one leading slash, no empty, "." or ".."
// elements, a trailing slash kept when the path had one.
std::string cleanPath(std::string_view p);
// Percent-encodes what a path may not carry as it is.
std::string escapePath(std::string_view p);

// Constant-time equality of two texts (the length is not secret).
bool constantTimeEqual(std::string_view a, std::string_view b);

// ---- Process ----

// 32 secure random bytes as 64 lowercase hex characters.
Result<std::string> randomToken();

// The line printed once listening: {"addr":...,"token":...} and a newline,
// written by the JSON encoder so any address text reads back as it was.
std::string startupLine(std::string_view addr, std::string_view token);

struct Flags {
  std::string listen = "127.0.0.1:0";
};
// Parsed flags, or the exit status to end with (0 for help, 2 for a bad
// flag) after the message written to err.
struct FlagOutcome {
  std::optional<Flags> flags;
  int exit_status = 0;
};
FlagOutcome parseFlags(std::span<const std::string> args, std::string_view program,
                       std::string& err);
std::string usageText(std::string_view program);

// One line on standard error after the local date and time
// ("YYYY/MM/DD HH:MM:SS ").
void logLine(std::string_view message);
std::string logPrefix();

}  // namespace quillmora::riduro
