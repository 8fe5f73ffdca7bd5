// Byte transforms for the "transform" tool: encodings (hex, Base64, URL
// query escaping), classical ciphers and decompression, chained as a
// pipeline. Every operation makes a new byte string; nothing here touches a
// document. The inflaters are also the FlateDecode filter of the PDF reader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::transforms {

using kit::Bytes;
using kit::ByteView;
using kit::Result;
using kit::Status;

// One pipeline step, sent to the client as {"Op": ..., "Arg": ...}.
struct Step {
  std::string Op;
  std::string Arg;
};

// Output of one inflation: at most this many bytes.
inline constexpr size_t kInflateCap = 64u << 20;  // 67,108,864
// Output of one pipeline step (the encodings grow their input).
inline constexpr size_t kStepOutputCap = 256u << 20;
// Steps of one pipeline.
inline constexpr size_t kMaxSteps = 256;

// ---- The pipeline ----

// Receives output i (0 is the input itself) while it is alive; the pipeline
// keeps only the latest output, so a caller keeps what it needs of each.
using OutputVisitor = std::function<void(size_t index, ByteView output)>;
// Runs the steps in order, each on the previous output. The first failing
// step ends the run with its error, after the earlier outputs were visited.
// More than kMaxSteps steps fail before anything runs.
Status ApplyPipeline(ByteView data, const std::vector<Step>& steps, const OutputVisitor& visit);

// One operation by exact name ("xor", "rot13", "atbash", "caesar",
// "vigenere.enc", "vigenere.dec", "inflate", "hex.encode", "hex.decode",
// "base64.encode", "base64.decode", "url.encode", "url.decode"); otherwise
// "unknown op: <name>". An output above kStepOutputCap fails with
// "transform output exceeds 256 MiB limit" before it is made.
Result<Bytes> Apply(ByteView data, std::string_view op, std::string_view arg);

// ---- Encodings ----

Bytes HexEncode(ByteView data);
// Blanks, tabs, line breaks, commas and colons are dropped; the rest must be
// pairs of hex digits (the hex decoder's error otherwise).
Result<Bytes> HexDecode(ByteView data);
Bytes Base64Encode(ByteView data);
// Trimmed, then the first success of: standard padded, URL-safe padded,
// standard unpadded, URL-safe unpadded; "not valid base64" when none.
Result<Bytes> Base64Decode(ByteView data);
// Query-component escaping: letters, digits and "-_.~" stay, a blank becomes
// "+", every other byte "%XX" (upper-case hex).
Bytes URLEncode(ByteView data);
// "+" is a blank, "%XX" a byte; a "%" without two hex digits fails with
// `invalid URL escape "%.."`.
Result<Bytes> URLDecode(ByteView data);

// ---- Ciphers ----

// The XOR key of a transform: a text of more than four characters beginning
// with "hex:" gives the rest decoded as hex; any other non-empty text its own
// bytes; the empty text fails with "empty key".
Result<Bytes> parseKey(std::string_view text);
Result<Bytes> XOR(ByteView data, std::string_view key);
Bytes Rot13(ByteView data);
Bytes Atbash(ByteView data);
// An empty argument shifts by 13; otherwise by the number its digits form
// (every other character ignored), modulo 26.
Bytes Caesar(ByteView data, std::string_view arg);
// Letters of the key are the shifts (other key characters skipped); only
// letters of the data use up key positions. No letters in the key: a copy.
Bytes Vigenere(ByteView data, std::string_view key, bool encrypt);

// ---- Decompression (each capped at kInflateCap bytes of output) ----

// One or more gzip members, each checked by its CRC-32 and length; bytes
// after the last member that form no member fail.
Result<Bytes> InflateGzip(ByteView data);
// A zlib stream with a valid header (no preset dictionary) and checksum;
// bytes after it are ignored.
Result<Bytes> InflateZlib(ByteView data);
// A raw DEFLATE stream up to its final block; bytes after it are ignored.
Result<Bytes> InflateRaw(ByteView data);
// gzip, then zlib, then raw: the first success with "gzip", "zlib" or "raw";
// "no decompression succeeded" when all fail.
struct Inflated {
  Bytes data;
  std::string method;
};
Result<Inflated> TryInflate(ByteView data);

// The inflaters above fed their input piece by piece: each piece of output
// (at most 64 KiB) is handed to the caller's sink as it is made, so that a
// caller that does not keep the output holds none of it, and may stop
// between pieces. The cap and every error text are those of the whole-input
// inflaters; the output handed on before an error is not part of any result.
class StreamInflater {
 public:
  enum class Kind : uint8_t { Gzip, Zlib, Raw };
  using Sink = std::function<Status(ByteView)>;

  explicit StreamInflater(Kind kind);
  ~StreamInflater();
  StreamInflater(const StreamInflater&) = delete;
  StreamInflater& operator=(const StreamInflater&) = delete;

  // Inflates in. An error of the sink stops the inflater and is returned
  // as it is; so is every later call's.
  Status Feed(ByteView in, const Sink& sink);
  // After the last input: "unexpected EOF" when the stream has not ended.
  Status Finish();
  // Bytes handed to the sink so far.
  size_t Produced() const { return produced_; }

 private:
  Status fail(kit::Error e);
  struct State;
  std::unique_ptr<State> z_;
  Kind kind_;
  bool ended_ = false;
  bool failed_ = false;
  kit::Error error_;
  size_t produced_ = 0;
};

}  // namespace quillmora::transforms
