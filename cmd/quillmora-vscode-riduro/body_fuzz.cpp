// Fuzz target: the request-body reader. The body arrives in pieces; the
// reader stops at the end of the first value, and refuses a body whose first
// value does not end within the first kRPCBodyLimit bytes. Its answer must be
// the one the JSON decoder gives on the whole body, read without a limit:
//   - a body of at most the limit: the decoder's result on it;
//   - a longer one: the decoder's value when that value is known to have
//     ended within the limit (a list or object at its closing bracket, any
//     other value only once the byte after it has arrived), else the
//     decoder's syntax error on the first kRPCBodyLimit bytes when it has
//     one, else "request body too large".
//
// Input: byte 0 picks the piece size; byte 1, when not zero, asks for a run
// of one filler byte that takes the body to about the limit (its low five
// bits move the length around the limit, its top bits pick the filler);
// bytes 2 and 3 say where in the text the run goes; the rest is the text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge.h"
#include "piece_body.h"

namespace {

using namespace quillmora;
using namespace quillmora::riduro;
namespace json = kit::json;

void must(bool ok) {
  if (!ok) std::abort();
}

bool isContainer(const json::Value& v) {
  const auto k = v.kind();
  return k == json::Value::Kind::Array || k == json::Value::Kind::Record ||
         k == json::Value::Kind::Map;
}

// The expected outcome: the decoded first value, or the error message.
struct Expected {
  bool ok = false;
  json::Value value;
  std::string error;
};

Expected expectedFor(std::string_view body) {
  Expected e;
  auto full = json::DecodeFirst(body);
  const bool within =
      body.size() <= kRPCBodyLimit ||
      (full && (isContainer(full->value) ? full->end <= kRPCBodyLimit : full->end < kRPCBodyLimit));
  if (within) {
    if (full) {
      e.ok = true;
      e.value = std::move(full->value);
    } else {
      e.error = full.error().message();
    }
    return e;
  }
  auto kept = json::DecodeFirst(body.substr(0, kRPCBodyLimit));
  if (!kept && kept.error().message() != "EOF" && kept.error().message() != "unexpected EOF") {
    e.error = kept.error().message();
  } else {
    e.error = std::string(kBodyTooLarge);
  }
  return e;
}

std::string encodeArgs(const rpcRequest& r) {
  auto s = json::Encode(json::Value(json::Array(r.Args)));
  must(s.has_value());
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  static constexpr size_t kPieces[] = {1, 2, 3, 7, 64, 4093, 4096, 65536, size_t{1} << 20};
  const size_t piece = kPieces[data[0] % std::size(kPieces)];
  std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
  if (data[1] != 0) {
    static constexpr char kFillers[] = {' ', '1', 'x', '['};
    const char filler = kFillers[data[1] >> 6];
    const int64_t delta = static_cast<int64_t>(data[1] & 0x1F) - 16;
    const int64_t want = static_cast<int64_t>(kRPCBodyLimit) - static_cast<int64_t>(text.size()) + delta;
    const size_t at = (static_cast<size_t>(data[2]) << 8 | data[3]) % (text.size() + 1);
    if (want > 0) text.insert(at, static_cast<size_t>(want), filler);
  }
  // Pieces of one byte over a body of a mebibyte take too long per input.
  if (piece < 64 && text.size() > 65536) return 0;

  const Expected want = expectedFor(text);
  rpcRequest want_req;
  Status want_st = kit::Ok();
  if (want.ok) {
    want_st = decodeRPCRequest(want.value, want_req);
  } else {
    want_st = kit::Fail(want.error);
  }

  PieceBody body(text, piece);
  rpcRequest got_req;
  Status got_st = decodeLimitedJSON(body, got_req);

  must(got_st.has_value() == want_st.has_value());
  if (!got_st) {
    must(got_st.error().message() == want_st.error().message());
    return 0;
  }
  must(got_req.Method == want_req.Method);
  must(encodeArgs(got_req) == encodeArgs(want_req));
  return 0;
}
