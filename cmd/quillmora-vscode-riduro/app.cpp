// Routing, the bearer check, the two endpoints and the remote-procedure
// dispatch onto the service.

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bridge.h"
#include "late_free.h"
#include "quillmora/kit/limits.h"
#include "quillmora/kit/text.h"

namespace quillmora::riduro {

namespace {

using kit::Fail;

// ---- Operation table ----

using Arg = std::variant<std::string, bool, int64_t, json::Value>;
using Args = std::vector<Arg>;
using R = Result<api::Reply>;
using Call = R (*)(api::Service&, Args&);

struct Entry {
  Operation op;
  Call call;
};

const std::string& text(Args& a, size_t i) { return std::get<std::string>(a[i]); }
bool boolean(Args& a, size_t i) { return std::get<bool>(a[i]); }
int64_t integer(Args& a, size_t i) { return std::get<int64_t>(a[i]); }
const json::Value& value(Args& a, size_t i) { return std::get<json::Value>(a[i]); }

// A text result is sent as a JSON string, the empty text included.
Result<json::Value> asValue(Result<std::string> r) {
  if (!r) return Fail(r.error());
  return json::Value(std::move(*r));
}

using K = ParamKind;

const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = {
      {{"QuillmoraLoadFile", {K::Text, K::Bool}},
       [](api::Service& s, Args& a) -> R { return s.QuillmoraLoadFile(text(a, 0), boolean(a, 1)); }},
      {{"QuillmoraState", {}}, [](api::Service& s, Args&) -> R { return s.QuillmoraState(); }},
      {{"QuillmoraSetByte", {K::Int64, K::Text}},
       [](api::Service& s, Args& a) -> R { return s.QuillmoraSetByte(integer(a, 0), text(a, 1)); }},
      {{"QuillmoraUndo", {}}, [](api::Service& s, Args&) -> R { return s.QuillmoraUndo(); }},
      {{"QuillmoraRedo", {}}, [](api::Service& s, Args&) -> R { return s.QuillmoraRedo(); }},
      {{"QuillmoraRevert", {}}, [](api::Service& s, Args&) -> R { return s.QuillmoraRevert(); }},
      {{"QuillmoraOpenFile", {}}, [](api::Service& s, Args&) -> R { return s.QuillmoraOpenFile(); }},
      {{"QuillmoraOpenCompare", {}},
       [](api::Service& s, Args&) -> R { return s.QuillmoraOpenCompare(); }},
      {{"QuillmoraRunTool", {K::Text, K::Map}},
       [](api::Service& s, Args& a) -> R { return s.QuillmoraRunToolReply(text(a, 0), value(a, 1)); }},
      {{"QuillmoraSaveWorking", {}},
       [](api::Service& s, Args&) -> R { return asValue(s.QuillmoraSaveWorking()); }},
      {{"QuillmoraSaveWorkingToPath", {K::Text}},
       [](api::Service& s, Args& a) -> R { return asValue(s.QuillmoraSaveWorkingToPath(text(a, 0))); }},
      {{"QuillmoraExportJSON", {K::Text, K::Map}},
       [](api::Service& s, Args& a) -> R {
         return asValue(s.QuillmoraExportJSON(text(a, 0), value(a, 1)));
       }},
      {{"QuillmoraExportRange", {K::Text, K::Int64, K::Int64}},
       [](api::Service& s, Args& a) -> R {
         return asValue(s.QuillmoraExportRange(text(a, 0), integer(a, 1), integer(a, 2)));
       }},
      {{"QuillmoraExportRangeToPath", {K::Text, K::Int64, K::Int64}},
       [](api::Service& s, Args& a) -> R {
         return asValue(s.QuillmoraExportRangeToPath(text(a, 0), integer(a, 1), integer(a, 2)));
       }},
  };
  return entries;
}

Result<Arg> decodeArg(ParamKind kind, const json::Value& raw) {
  switch (kind) {
    case K::Text: {
      auto v = json::DecodeText(raw);
      if (!v) return Fail(v.error());
      return Arg(std::move(*v));
    }
    case K::Bool: {
      auto v = json::DecodeBool(raw);
      if (!v) return Fail(v.error());
      return Arg(*v);
    }
    case K::Int64: {
      auto v = json::DecodeInt64(raw);
      if (!v) return Fail(v.error());
      return Arg(*v);
    }
    case K::Map: {
      auto v = json::DecodeParamMap(raw);
      if (!v) return Fail(v.error());
      return Arg(std::move(*v));
    }
  }
  return Fail("unknown parameter kind");
}

const char* kindWord(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Bool: return "bool";
    case json::Value::Kind::Number:
    case json::Value::Kind::Int:
    case json::Value::Kind::Uint:
    case json::Value::Kind::Real: return "number";
    case json::Value::Kind::Text: return "string";
    case json::Value::Kind::Array: return "array";
    default: return "object";
  }
}

}  // namespace

std::span<const Operation> serviceOperations() {
  static const std::vector<Operation> ops = [] {
    std::vector<Operation> out;
    for (const auto& e : table()) out.push_back(e.op);
    return out;
  }();
  return ops;
}

Result<json::Value> callService(api::Service& svc, const std::string& method,
                                const std::vector<json::Value>& args) {
  auto r = callServiceReply(svc, method, args);
  if (!r) return Fail(r.error());
  return std::move(*r).ToValue();
}

Result<api::Reply> callServiceReply(api::Service& svc, const std::string& method,
                                    const std::vector<json::Value>& args) {
  if (kit::TrimSpace(method).empty()) return Fail("method is required");
  if (!method.starts_with("Quillmora")) {
    return Fail("unsupported service method " + kit::Quote(method));
  }
  const Entry* entry = nullptr;
  for (const auto& e : table()) {
    if (e.op.name == method) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return Fail("unknown service method " + kit::Quote(method));
  if (args.size() != entry->op.params.size()) {
    return Fail(method + kit::Sprintf(" expects %zu args, got %zu", entry->op.params.size(),
                                      args.size()));
  }
  Args decoded;
  decoded.reserve(args.size());
  for (size_t i = 0; i < args.size(); i++) {
    auto a = decodeArg(entry->op.params[i], args[i]);
    if (!a) return Fail(a.error().Wrap(kit::Sprintf("decode arg %zu", i)));
    decoded.push_back(std::move(*a));
  }
  auto r = entry->call(svc, decoded);
  if (!r) return Fail(r.error());  // any partial result is dropped
  return std::move(*r);
}

// ---- Request decoding ----

Status decodeRPCRequest(const json::Value& v, rpcRequest& dest) {
  if (v.is_null()) return kit::Ok();  // like decoding null into a record: nothing set
  if (v.kind() != json::Value::Kind::Record) {
    return Fail(std::string("json: cannot unmarshal ") + kindWord(v) + " into rpcRequest");
  }
  // Every member is decoded in turn, so the last of several matching names
  // wins; the first type error is what the client sees.
  std::optional<kit::Error> first_error;
  for (const auto& [name, member] : v.as_record().members()) {
    if (kit::EqualFold(name, "method")) {
      if (member.is_null()) continue;  // null leaves the field as it was
      auto t = json::DecodeText(member);
      if (!t) {
        if (!first_error) first_error = t.error();
        continue;
      }
      dest.Method = std::move(*t);
    } else if (kit::EqualFold(name, "args")) {
      if (member.is_null()) {
        dest.Args.clear();
      } else if (member.kind() == json::Value::Kind::Array) {
        dest.Args = member.as_array();
      } else if (!first_error) {
        first_error = kit::Error(std::string("json: cannot unmarshal ") + kindWord(member) +
                                 " into rpcRequest.args");
      }
    }
  }
  if (first_error) return Fail(*first_error);
  return kit::Ok();
}

namespace {

// Finds where the first JSON value of a growing body ends, looking at each
// byte once. It only tracks nesting and strings; the decoder proper runs
// once the end is known and reports any syntax error in its own words.
class FirstValueEnd {
 public:
  // Feeds the bytes of kept not seen yet; true once the value is known to
  // have ended (an object or list at its closing bracket, anything else at
  // the first byte that cannot continue it).
  bool Feed(std::string_view kept) {
    for (; pos_ < kept.size(); pos_++) {
      const char c = kept[pos_];
      switch (mode_) {
        case Mode::Blank:
          if (c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
          if (c == '{' || c == '[') {
            mode_ = Mode::Container;
            depth_ = 1;
          } else if (c == '"') {
            mode_ = Mode::String;
          } else if (c == '-' || (c >= '0' && c <= '9')) {
            mode_ = Mode::Number;
            num_ = c == '-' ? Num::Sign : c == '0' ? Num::Zero : Num::Int;
          } else if (c == 't' || c == 'f' || c == 'n') {
            mode_ = Mode::Literal;
            literal_ = c == 't' ? "true" : c == 'f' ? "false" : "null";
            matched_ = 1;
          } else {
            return true;  // no value starts here: the decoder fails on this byte
          }
          break;
        case Mode::Container:
          if (in_string_) {
            if (escape_) {
              escape_ = false;
            } else if (c == '\\') {
              escape_ = true;
            } else if (c == '"') {
              in_string_ = false;
            }
          } else if (c == '"') {
            in_string_ = true;
          } else if (c == '{' || c == '[') {
            depth_++;
          } else if (c == '}' || c == ']') {
            if (--depth_ == 0) return true;
          }
          break;
        case Mode::String:
          if (escape_) {
            escape_ = false;
          } else if (c == '\\') {
            escape_ = true;
          } else if (c == '"') {
            mode_ = Mode::AfterString;
          }
          break;
        case Mode::AfterString:
          return true;
        // A number or literal ends at the first byte its grammar does not
        // take, the byte where the decoder stops too: a looser rule would
        // read on towards the limit past a value the decoder has ended.
        case Mode::Number:
          if (!numberTakes(c)) return true;
          break;
        case Mode::Literal:
          if (matched_ == literal_.size() || c != literal_[matched_]) return true;
          matched_++;
          break;
      }
    }
    return false;
  }

 private:
  // Where a number stands: after its sign, its leading zero, its integer
  // digits, its point, its fraction digits, its e, its exponent sign, its
  // exponent digits.
  enum class Num { Sign, Zero, Int, Dot, Frac, Exp, ExpSign, ExpDigits };
  bool numberTakes(char c) {
    const bool digit = c >= '0' && c <= '9';
    const bool exp = c == 'e' || c == 'E';
    switch (num_) {
      case Num::Sign:
        if (!digit) return false;
        num_ = c == '0' ? Num::Zero : Num::Int;
        return true;
      case Num::Int:
        if (digit) return true;
        [[fallthrough]];
      case Num::Zero:
        if (c == '.') num_ = Num::Dot;
        else if (exp) num_ = Num::Exp;
        else return false;
        return true;
      case Num::Dot:
        if (!digit) return false;
        num_ = Num::Frac;
        return true;
      case Num::Frac:
        if (digit) return true;
        if (!exp) return false;
        num_ = Num::Exp;
        return true;
      case Num::Exp:
        if (c == '+' || c == '-') {
          num_ = Num::ExpSign;
          return true;
        }
        [[fallthrough]];
      case Num::ExpSign:
        if (!digit) return false;
        num_ = Num::ExpDigits;
        return true;
      case Num::ExpDigits: return digit;
    }
    return false;
  }

  enum class Mode { Blank, Container, String, AfterString, Number, Literal };
  Mode mode_ = Mode::Blank;
  Num num_ = Num::Int;
  std::string_view literal_;
  size_t matched_ = 0;
  size_t pos_ = 0;
  uint64_t depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
};

}  // namespace

Status decodeLimitedJSON(BodySource& body, rpcRequest& dest) {
  std::optional<Result<json::Decoded>> decided;
  FirstValueEnd scanner;
  auto probe = [&](std::string_view kept, bool complete) {
    if (complete) {
      decided = json::DecodeFirst(kept);
      return true;
    }
    if (scanner.Feed(kept)) {
      decided = json::DecodeFirst(kept);
      return true;
    }
    return false;
  };
  auto read = body.ReadBody(kRPCBodyLimit, probe);
  switch (read.outcome) {
    case BodySource::Outcome::OverLimit: {
      // The first value ran past the limit, unless what arrived already
      // holds a syntax error, which the decoder would have met first.
      auto r = json::DecodeFirst(read.kept);
      if (r || r.error().message() == "unexpected EOF" || r.error().message() == "EOF") {
        return Fail(std::string(kBodyTooLarge));
      }
      return Fail(r.error());
    }
    case BodySource::Outcome::Failed: return Fail(read.error);
    case BodySource::Outcome::Decided: break;
  }
  if (!decided) return Fail(std::string(kBodyTooLarge));
  if (!*decided) return Fail(decided->error());
  return decodeRPCRequest((*decided)->value, dest);
}

// ---- Replies ----

namespace {

constexpr char kResultKey[] = R"({"result":)";

// {"result": <the answer>}, written from the answer itself.
class ResultBody final : public api::ReplyBody {
 public:
  explicit ResultBody(api::Reply result) : result_(std::move(result)) {}
  void Write(json::Writer& w) const override {
    w.BeginRecord();
    w.Key("result");
    result_.Write(w);
    w.EndRecord();
  }
  std::optional<uint64_t> WrittenSize() const override {
    const std::optional<uint64_t> inner = result_.written_size();
    if (!inner) return std::nullopt;
    return (sizeof kResultKey - 1) + *inner + 1;
  }

 private:
  api::Reply result_;
};

// The encoded bytes of a reply, in blocks, so that growing it never copies
// what is already written and the peak stays near the reply's size. Past
// `cap` bytes nothing more is kept (what was kept is freed) but the bytes
// are still counted, so a reply is refused for its size only once the
// encoder has found no fault anywhere in it.
class ReplyBuffer final : public json::Sink {
 public:
  static constexpr size_t kBlockBytes = size_t{1} << 20;

  explicit ReplyBuffer(uint64_t cap) : cap_(cap) {}
  bool Write(std::string_view piece) override {
    size_ += piece.size();
    if (size_ > cap_) {
      if (!blocks_.empty()) std::vector<std::string>().swap(blocks_);
      return true;
    }
    // The writer hands over its bytes in pieces of at least kFlushSize
    // until the last: a first piece shorter than that is the whole reply.
    if (blocks_.empty() && piece.size() < json::Writer::kFlushSize) {
      blocks_.emplace_back(piece);
      return true;
    }
    while (!piece.empty()) {
      if (blocks_.empty() || blocks_.back().size() >= kBlockBytes) {
        blocks_.emplace_back();
        blocks_.back().reserve(kBlockBytes);
      }
      std::string& b = blocks_.back();
      const size_t n = std::min(piece.size(), kBlockBytes - b.size());
      b.append(piece.substr(0, n));
      piece.remove_prefix(n);
    }
    return true;
  }
  // Past its first piece (a short reply is one), the writer gathers a
  // block's worth, a little less so that the last value written rarely
  // takes it past its room, and hands over its buffer, which becomes the
  // block: the bytes are written once, in place.
  size_t piece_bytes() const override {
    return blocks_.empty() ? json::Writer::kFlushSize : kBlockBytes - json::Writer::kFlushSize;
  }
  bool Take(std::string& buffer) override {
    if (size_ + buffer.size() > cap_ || (blocks_.empty() && buffer.size() < json::Writer::kFlushSize)) {
      Write(buffer);
      buffer.clear();
      return true;
    }
    size_ += buffer.size();
    blocks_.push_back(std::move(buffer));
    buffer = std::string();
    buffer.reserve(kBlockBytes);
    return true;
  }
  uint64_t size() const { return size_; }
  bool over() const { return size_ > cap_; }
  // The bytes as one text (short replies).
  std::string Join() && {
    if (blocks_.size() == 1) return std::move(blocks_.front());
    std::string out;
    out.reserve(size_);
    for (const std::string& b : blocks_) out += b;
    return out;
  }
  std::vector<std::string> TakeBlocks() && { return std::move(blocks_); }

 private:
  uint64_t cap_;
  uint64_t size_ = 0;
  std::vector<std::string> blocks_;
};

// A reply already encoded, sent a block at a time.
class EncodedStream final : public StreamBody {
 public:
  EncodedStream(std::vector<std::string> blocks, uint64_t size) : blocks_(std::move(blocks)), size_(size) {}
  ~EncodedStream() override {
    std::vector<std::string>().swap(blocks_);
    // glibc keeps the pages just freed in its arenas, so resident memory
    // would stay at the peak of the largest reply; they are handed back
    // once the server is idle, so that a run of large calls reuses them.
    if (size_ > kTrimAfterReplyBytes) serverLateFree().TrimSoon();
  }
  uint64_t size() const override { return size_; }
  bool WriteTo(json::Sink& sink) const override {
    for (const std::string& b : blocks_) {
      if (!sink.Write(b)) return false;
    }
    return true;
  }

 private:
  std::vector<std::string> blocks_;
  uint64_t size_;
};

// Passes at most `size` bytes on to the socket: a body that wrote more than
// its count would break the reply's framing, so the bytes past it fail the
// writing instead.
class LengthGuard final : public json::Sink {
 public:
  LengthGuard(json::Sink& to, uint64_t size) : to_(to), left_(size) {}
  bool Write(std::string_view piece) override {
    if (piece.size() > left_) {
      failure_ = "write: reply longer than its length";
      return false;
    }
    left_ -= piece.size();
    if (!to_.Write(piece)) {
      failure_ = to_.failure();
      return false;
    }
    return true;
  }
  std::string failure() const override { return failure_; }
  size_t piece_bytes() const override { return to_.piece_bytes(); }
  uint64_t left() const { return left_; }

 private:
  json::Sink& to_;
  uint64_t left_;
  std::string failure_ = "write failed";
};

// A reply whose body counts its own bytes (api::ReplyBody::WrittenSize),
// written from the body as it is sent: no copy of its bytes is kept.
class SentFromBody final : public StreamBody {
 public:
  SentFromBody(api::Reply reply, uint64_t size) : reply_(std::move(reply)), size_(size) {}
  // What it was written from is freed here, once the reply is sent: its
  // client has all of it by then, and one that keeps its connection sends
  // its next call only now. Freed on the side instead, the tree would be
  // taken down while that call builds its own, the two contending for the
  // allocator (a 115,000-node tree: 3 ms alone, 30-40 ms more per call
  // side by side). Memory is handed back once the server is idle.
  ~SentFromBody() override {
    if (size_ > kTrimAfterReplyBytes) serverLateFree().TrimSoon();
  }
  uint64_t size() const override { return size_; }
  // What it is written from, not its bytes, waits with it: a parsed tree
  // takes 1.2 to 1.7 times its reply (PE, PNG, JPEG and Mach-O trees of
  // 15 to 220 MB), so twice the reply stands for it.
  uint64_t held_bytes() const override { return 2 * size_; }
  bool WriteTo(json::Sink& sink) const override {
    LengthGuard guard(sink, size_);
    json::Writer w(guard);
    reply_.Write(w);
    w.LineEnd();
    w.Flush();
    // Short of its length the client would wait for the rest: the caller
    // ends the connection on false.
    return w.ok() && guard.left() == 0;
  }

 private:
  api::Reply reply_;
  uint64_t size_;
};

Response errorReply(Response res, const kit::Error& e) {
  json::Record rec;
  rec.Add("error", e.message());
  auto encoded = json::Encode(json::Value(std::move(rec)));
  res.body = encoded ? std::move(*encoded) : std::string("{}");
  res.body.push_back('\n');
  return res;
}

}  // namespace

api::Reply rpcReply(Result<api::Reply> r) {
  if (!r) {
    json::Record rec;
    rec.Add("error", r.error().message());
    return json::Value(std::move(rec));
  }
  const std::string_view advice = r->ceiling_advice();
  api::Reply out(std::make_shared<const ResultBody>(std::move(*r)));
  out.set_ceiling_advice(advice);
  return out;
}

#ifndef NDEBUG
// The bytes of v and its line end, counted by writing them (debug builds
// check a body's own count against it).
uint64_t writtenBytes(const api::Reply& v) {
  json::CountingSink count;
  json::Writer w(count);
  v.Write(w);
  w.LineEnd();
  w.Flush();
  return count.count();
}
#endif

Response writeJSON(api::Reply v) {
  Response res;
  res.status = 200;
  res.content_type = "application/json";
  const uint64_t ceiling = kit::MaxReplyBytes();
  // A body that counts its own bytes is written only as it is sent (a
  // short one is still held whole as the body).
  if (const std::optional<uint64_t> known = v.written_size(); known && *known + 1 > kInlineReplyBytes) {
    const uint64_t size = *known + 1;  // and the line end
    if (size > ceiling) return errorReply(std::move(res), kit::ReplyTooLarge(v.ceiling_advice()));
    assert(writtenBytes(v) == size);
    res.stream = std::make_shared<const SentFromBody>(std::move(v), size);
    return res;
  }
  // Any other: one writing, kept: the exact length, and any value the
  // encoder refuses found before the first byte is sent.
  ReplyBuffer buffer(ceiling);
  {
    json::Writer w(buffer);
    v.Write(w);
    w.LineEnd();
    w.Flush();
    // A reply the encoder refuses (a non-finite real) still tells the client
    // why, instead of arriving as an empty body.
    if (!w.ok()) return errorReply(std::move(res), w.error());
  }
  const uint64_t size = buffer.size();
  // What the reply was written from is not needed any more. A large one
  // (a parsed tree of a hundred thousand nodes takes milliseconds to take
  // down) is freed on the side while the reply is sent.
  const std::string_view advice = v.ceiling_advice();
  if (size > kTrimAfterReplyBytes) {
    serverLateFree().Drop([held = std::move(v)] {});
  } else {
    v = api::Reply();
  }
  if (buffer.over()) return errorReply(std::move(res), kit::ReplyTooLarge(advice));
  if (size <= kInlineReplyBytes) {
    res.body = std::move(buffer).Join();
    return res;
  }
  res.stream = std::make_shared<const EncodedStream>(std::move(buffer).TakeBlocks(), size);
  return res;
}

Response plainText(int status, std::string_view body_text) {
  Response res;
  res.status = status;
  res.content_type = "text/plain; charset=utf-8";
  res.nosniff = true;
  res.body = std::string(body_text) + "\n";
  return res;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// ---- Paths ----

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out;
  for (auto el : parts) {
    out.push_back('/');
    out.append(el);
  }
  if (out.empty()) out = "/";
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

std::string escapePath(std::string_view p) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (char ch : p) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::strchr("-_.~$&+,/:;=@", c) != nullptr;
    if (keep && c != 0) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ---- Application ----

riduroApp::riduroApp(std::shared_ptr<api::Service> service, std::string token)
    : service_(std::move(service)), expected_auth_("Bearer " + token) {}

Response riduroApp::Serve(Request& req) const {
  const std::string clean = cleanPath(req.path);
  if (clean != req.path) {
    Response res;
    res.status = 301;
    res.location = escapePath(clean);
    if (req.has_query) res.location += "?" + req.query;
    if (req.method == "GET" || req.method == "HEAD") res.content_type = "text/html; charset=utf-8";
    if (req.method == "GET") {
      std::string href;
      for (char c : res.location) {
        switch (c) {
          case '<': href += "&lt;"; break;
          case '>': href += "&gt;"; break;
          case '&': href += "&amp;"; break;
          case '\'': href += "&#39;"; break;
          case '"': href += "&#34;"; break;
          default: href.push_back(c);
        }
      }
      res.body = "<a href=\"" + href + "\">Moved Permanently</a>.\n\n";
    }
    return res;
  }
  if (req.path == "/health") return auth(&riduroApp::handleHealth, req);
  if (req.path == "/rpc") return auth(&riduroApp::handleRPC, req);
  return plainText(404, "404 page not found");
}

Response riduroApp::auth(Handler h, Request& req) const {
  if (!constantTimeEqual(req.authorization, expected_auth_)) return plainText(401, "unauthorised");
  return (this->*h)(req);
}

Response riduroApp::handleHealth(Request&) const {
  json::Map m;
  m.emplace("ok", true);
  return writeJSON(json::Value(std::move(m)));
}

Response riduroApp::handleRPC(Request& req) const {
  if (req.method != "POST") return plainText(405, "method not allowed");
  rpcRequest call;
  if (req.body == nullptr) return writeJSON(rpcReply(Fail("EOF")));
  if (auto st = decodeLimitedJSON(*req.body, call); !st) {
    return writeJSON(rpcReply(Fail(st.error())));
  }
  req.call = call.Method;
  return writeJSON(rpcReply(callServiceReply(*service_, call.Method, call.Args)));
}

}  // namespace quillmora::riduro
