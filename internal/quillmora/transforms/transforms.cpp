/*
 * Turns byte strings into new ones: Apply picks one operation by its name, and ApplyPipeline
 * chains such calls, feeding each result to the next step. Failures travel back as error values.
 * The whole-input inflaters share StreamInflater with callers that feed in pieces: Feed any number
 * of times, then Finish once, which alone tells a complete stream from a truncated one. An
 * inflater that has failed stays failed.
 */
#include "quillmora/transforms/transforms.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "quillmora/kit/text.h"

namespace quillmora::transforms {

using kit::Fail;

namespace {

std::unexpected<kit::Error> outputTooLarge() {
  return Fail("transform output exceeds 256 MiB limit");
}

bool isUnreserved(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Has to mirror the branches of URLEncode, since it serves both as that method's reservation and
// as the size check in Apply. "a b/" counts 1 + 1 + 1 + 3 = 6, for "a+b%2F".
size_t urlEncodedSize(ByteView data) {
  size_t n = 0;
  for (uint8_t c : data) n += (isUnreserved(c) || c == ' ') ? 1u : 3u;
  return n;
}

// ---- Inflation ----

using Wrapper = StreamInflater::Kind;

const char* wrapperName(Wrapper w) {
  switch (w) {
    case Wrapper::Gzip:
      return "gzip";
    case Wrapper::Zlib:
      return "zlib";
    case Wrapper::Raw:
      break;
  }
  return "flate";
}

// The whole output of one stream, at most kInflateCap bytes.
Result<Bytes> readLimitedInflate(ByteView data, Wrapper w) {
  StreamInflater z(w);
  Bytes out;
  const StreamInflater::Sink keep = [&out](ByteView piece) -> Status {
    out.insert(out.end(), piece.begin(), piece.end());
    return kit::Ok();
  };
  // Feed returns success on input that merely stops early, so Finish is needed to reject a
  // truncated or empty stream. On an error the partial output is dropped.
  if (auto s = z.Feed(data, keep); !s) return Fail(s.error());
  if (auto s = z.Finish(); !s) return Fail(s.error());
  return out;
}

}  // namespace

// ---- Encodings ----

Bytes HexEncode(ByteView data) { return kit::ToBytes(kit::HexEncode(data)); }

Result<Bytes> HexDecode(ByteView data) {
  std::string digits;
  digits.reserve(data.size());
  for (uint8_t c : data) {
    // Separators go wherever they stand, even inside a pair: "4 1:42" becomes "4142". Any other
    // character is passed on for the decoder to judge.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ':') continue;
    digits.push_back(static_cast<char>(c));
  }
  return kit::HexDecode(digits);
}

Bytes Base64Encode(ByteView data) { return kit::ToBytes(kit::Base64Encode(data)); }

Result<Bytes> Base64Decode(ByteView data) {
  const std::string_view text = kit::TrimSpace(kit::AsText(data));
  using A = kit::Base64Alphabet;
  static constexpr std::pair<A, bool> kTries[] = {
      {A::Standard, true}, {A::URL, true}, {A::Standard, false}, {A::URL, false}};
  for (auto [alphabet, pad] : kTries) {
    if (auto r = kit::Base64Decode(text, alphabet, pad)) return r;
  }
  return Fail("not valid base64");
}

Bytes URLEncode(ByteView data) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  Bytes out;
  out.reserve(urlEncodedSize(data));
  for (uint8_t c : data) {
    if (isUnreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // A literal plus sign also lands here and becomes "%2B", which keeps it distinct from the
      // "+" written for a blank.
      out.push_back('%');
      out.push_back(static_cast<uint8_t>(kHex[c >> 4]));
      out.push_back(static_cast<uint8_t>(kHex[c & 15]));
    }
  }
  return out;
}

Result<Bytes> URLDecode(ByteView data) {
  Bytes out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    const uint8_t c = data[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // The length test comes first so that the two digits are not read past the end. For "ab%4",
      // i is 2 and two bytes remain, so the error quotes just "%4".
      if (data.size() - i < 3 || kit::HexDigitValue(data[i + 1]) < 0 || kit::HexDigitValue(data[i + 2]) < 0) {
        const size_t n = std::min<size_t>(3, data.size() - i);
        return Fail("invalid URL escape " + kit::Quote(kit::AsText(data.subspan(i, n))));
      }
      out.push_back(static_cast<uint8_t>(kit::HexDigitValue(data[i + 1]) * 16 + kit::HexDigitValue(data[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---- Decompression ----

Result<Bytes> InflateGzip(ByteView data) { return readLimitedInflate(data, Wrapper::Gzip); }
Result<Bytes> InflateZlib(ByteView data) { return readLimitedInflate(data, Wrapper::Zlib); }
Result<Bytes> InflateRaw(ByteView data) { return readLimitedInflate(data, Wrapper::Raw); }

// Raw comes last because it has no header or checksum to rule out unrelated data. Each attempt
// starts again from the first byte, and its own error is dropped, including one for exceeding the
// cap.
Result<Inflated> TryInflate(ByteView data) {
  if (auto r = InflateGzip(data)) return Inflated{std::move(*r), "gzip"};
  if (auto r = InflateZlib(data)) return Inflated{std::move(*r), "zlib"};
  if (auto r = InflateRaw(data)) return Inflated{std::move(*r), "raw"};
  return Fail("no decompression succeeded");
}

struct StreamInflater::State {
  // Zeroed so that zlib uses its default allocators.
  z_stream zs{};
  // Set once inflateInit2 has succeeded; until then there is nothing for inflateEnd to release.
  bool live = false;
  std::vector<uint8_t> piece = std::vector<uint8_t>(size_t{64} << 10);
  ~State() {
    if (live) inflateEnd(&zs);
  }
};

StreamInflater::StreamInflater(Kind kind) : z_(std::make_unique<State>()), kind_(kind) {
  // 15 is zlib's largest window, 32 KiB; adding 16 accepts gzip framing only, and a negative value
  // means no framing at all.
  const int bits = kind == Kind::Gzip ? 15 + 16 : kind == Kind::Zlib ? 15 : -15;
  // A constructor has no Status to return, so the error is stored and comes out of the first Feed
  // or Finish.
  if (inflateInit2(&z_->zs, bits) != Z_OK) {
    (void)fail(kit::Error(std::string(wrapperName(kind)) + ": cannot start decompressor"));
    return;
  }
  z_->live = true;
}

// Defined here, where State is complete, as unique_ptr needs in order to delete it.
StreamInflater::~StreamInflater() = default;

Status StreamInflater::fail(kit::Error e) {
  failed_ = true;
  error_ = std::move(e);
  return std::unexpected(error_);
}

// Output goes through a piece of 64 KiB, handed on after each call of
// inflate; at most kInflateCap + 1 bytes are made, and making that many
// means the stream is too large.
Status StreamInflater::Feed(ByteView in, const Sink& sink) {
  if (failed_) return std::unexpected(error_);
  z_stream& zs = z_->zs;
  const std::string prefix = std::string(wrapperName(kind_)) + ": ";
  auto streamError = [&](int rc) {
    if (rc == Z_NEED_DICT) return fail(kit::Error(prefix + "stream needs a preset dictionary"));
    if (rc == Z_MEM_ERROR) return fail(kit::Error(prefix + "out of memory"));
    return fail(kit::Error(prefix + (zs.msg != nullptr ? zs.msg : "corrupt input")));
  };
  // One byte over the cap tells a full output from an excessive one. After 67,108,864 bytes room
  // is 1: a stream that ends there succeeds, one that fills that byte fails.
  constexpr size_t kLimit = kInflateCap + 1;
  constexpr size_t kMaxFeed = 1u << 30;  // avail_in is 32 bits wide
  const size_t kPiece = z_->piece.size();
  uint8_t* piece = z_->piece.data();
  size_t consumed = 0;
  // Bytes ignored after a stream in an earlier call may still be counted here, and they point into
  // that call's input.
  zs.avail_in = 0;
  auto inputLeft = [&] { return zs.avail_in > 0 || consumed < in.size(); };
  for (;;) {
    if (zs.avail_in == 0 && consumed < in.size()) {
      const size_t feed = std::min(kMaxFeed, in.size() - consumed);
      zs.next_in = const_cast<Bytef*>(in.data() + consumed);
      zs.avail_in = static_cast<uInt>(feed);
      consumed += feed;
    }
    if (ended_) {
      // Bytes after a zlib or raw stream are ignored; after a gzip member
      // another member must follow, and anything that is no member fails.
      if (kind_ != Kind::Gzip || !inputLeft()) return kit::Ok();
      // The reset keeps the gzip setting, while produced_ runs on, so the cap covers all members
      // together. Clearing ended_ makes Finish reject a member that is cut short.
      if (inflateReset(&zs) != Z_OK) return streamError(Z_STREAM_ERROR);
      ended_ = false;
    }
    const size_t room = std::min(kPiece, kLimit - produced_);
    zs.next_out = piece;
    zs.avail_out = static_cast<uInt>(room);
    const uInt in_before = zs.avail_in;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t got = room - zs.avail_out;
    produced_ += got;
    // Checked before the sink runs, so the sink never receives more than kInflateCap bytes.
    if (produced_ == kLimit) return fail(kit::Error("decompressed output exceeds 64 MiB limit"));
    if (got > 0) {
      if (auto s = sink(ByteView(piece, got)); !s) return fail(s.error());
    }
    if (rc == Z_STREAM_END) {
      ended_ = true;
      continue;
    }
    if (rc == Z_OK) {
      // A full piece may mean that zlib still holds output, so the loop goes on even with no input
      // left.
      if (zs.avail_out == 0 || inputLeft()) continue;
      return kit::Ok();  // all input taken: wait for more
    }
    // zlib reports here that it could make no progress, which is not fatal: more room or more
    // input lets it carry on.
    if (rc == Z_BUF_ERROR) {
      if (zs.avail_out == 0) continue;  // needs room
      if (!inputLeft()) return kit::Ok();
      if (zs.avail_in == in_before) return fail(kit::Error("unexpected EOF"));
      continue;
    }
    return streamError(rc);
  }
}

Status StreamInflater::Finish() {
  if (failed_) return std::unexpected(error_);
  // Calling this too early is final, because the error is stored and later Feed calls return it.
  if (!ended_) return fail(kit::Error("unexpected EOF"));
  return kit::Ok();
}

// ---- Operations and the pipeline ----

Result<Bytes> Apply(ByteView data, std::string_view op, std::string_view arg) {
  if (op == "xor") return XOR(data, arg);
  if (op == "rot13") return Rot13(data);
  if (op == "atbash") return Atbash(data);
  if (op == "caesar") return Caesar(data, arg);
  if (op == "vigenere.enc") return Vigenere(data, arg, true);
  if (op == "vigenere.dec") return Vigenere(data, arg, false);
  if (op == "inflate") {
    if (arg == "raw") return InflateRaw(data);
    if (arg == "gzip") return InflateGzip(data);
    if (arg == "zlib") return InflateZlib(data);
    // Any other argument, the empty one included, tries all three formats; the name of the one
    // that worked is dropped.
    auto r = TryInflate(data);
    if (!r) return Fail(r.error());
    return std::move(r->data);
  }
  if (op == "hex.encode") {
    if (data.size() > kStepOutputCap / 2) return outputTooLarge();
    return HexEncode(data);
  }
  if (op == "hex.decode") return HexDecode(data);
  if (op == "base64.encode") {
    // Each group of up to three bytes becomes four characters, so the largest input let through is
    // 67,108,864 * 3 = 201,326,592 bytes. Dividing the cap avoids overflow in a multiplication.
    if ((data.size() + 2) / 3 > kStepOutputCap / 4) return outputTooLarge();
    return Base64Encode(data);
  }
  if (op == "base64.decode") return Base64Decode(data);
  if (op == "url.encode") {
    if (urlEncodedSize(data) > kStepOutputCap) return outputTooLarge();
    return URLEncode(data);
  }
  if (op == "url.decode") return URLDecode(data);
  return Fail("unknown op: " + std::string(op));
}

Status ApplyPipeline(ByteView data, const std::vector<Step>& steps, const OutputVisitor& visit) {
  if (steps.size() > kMaxSteps) {
    return Fail("transform pipeline exceeds " + std::to_string(kMaxSteps) + " steps");
  }
  visit(0, data);
  Bytes current;
  for (size_t i = 0; i < steps.size(); ++i) {
    auto next = Apply(i == 0 ? data : ByteView(current), steps[i].Op, steps[i].Arg);
    if (!next) return Fail(next.error());
    // Replaced only after Apply is done reading it. This ends the view given to the previous
    // visit.
    current = std::move(*next);
    visit(i + 1, current);
  }
  return kit::Ok();
}

}  // namespace quillmora::transforms
