// The one JSON writer: every byte of JSON the system produces (replies,
// exported files, the value-tree encoder itself) goes through it, so
// escapes, number layouts and key rules are the same everywhere.
//
// A Writer appends to a std::string, or keeps a buffer that it hands to a
// Sink every 64 KiB (a counting sink for an exact length, a socket, a file).
// Calls describe the value in order:
//
//     json::Writer w(out);
//     w.BeginMap();            // members must come in ascending byte order
//     w.Key("items");
//     w.BeginArray();
//     for (const Item& it : items) {
//       w.BeginMap();
//       w.Key("length"); w.Int(it.length);
//       w.Key("offset"); w.Int(it.offset);
//       w.EndMap();
//     }
//     w.EndArray();
//     w.EndMap();
//     if (!w.ok()) return kit::Fail(w.error());
//
// BeginRecord/EndRecord write an object whose members keep the order they
// are written in. BeginMap/EndMap write one whose names ascend in byte order;
// debug builds check that they do.
//
// The first failure (a non-finite real: "json: unsupported value: NaN",
// "+Inf" or "-Inf"; an invalid number literal; a sink that failed) sticks:
// everything written after it is dropped and error() tells why.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::kit::json {

class Value;

// Where a buffered writer sends its bytes. Write is called with pieces of
// at most a little over piece_bytes() bytes; returning false fails the writer
// with failure() (or a generic write error).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Write(std::string_view piece) = 0;
  virtual std::string failure() const { return "write failed"; }
  // How many bytes the writer gathers before it hands them over next (at
  // least 4 KiB; the writer's 64 KiB unless the sink keeps larger pieces),
  // asked again after each.
  virtual size_t piece_bytes() const { return size_t{64} * 1024; }
  // Hands over the writer's whole buffer and leaves it empty. A sink that
  // keeps the bytes may take the text itself and leave a fresh one in its
  // place, so that they are never copied; by default the bytes are written
  // and the buffer keeps its room.
  virtual bool Take(std::string& buffer) {
    const bool ok = Write(buffer);
    buffer.clear();
    return ok;
  }
};

// Counts the bytes and keeps none.
class CountingSink final : public Sink {
 public:
  bool Write(std::string_view piece) override {
    count_ += piece.size();
    return true;
  }
  uint64_t count() const { return count_; }

 private:
  uint64_t count_ = 0;
};

// Appends to a string (tests; a writer on a string directly is faster).
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool Write(std::string_view piece) override {
    out_.append(piece);
    return true;
  }

 private:
  std::string& out_;
};

// Writes to an open file descriptor (a file or a blocking socket), retrying
// short writes and interrupted calls.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool Write(std::string_view piece) override;
  std::string failure() const override { return failure_; }

 private:
  int fd_;
  std::string failure_;
};

class Writer {
 public:
  // The buffer is handed to the sink once it holds this many bytes.
  static constexpr size_t kFlushSize = 64 * 1024;

  // Appends to out.
  explicit Writer(std::string& out, bool indent = false);
  // Buffers and hands the bytes to sink; Flush (or the destructor) sends the
  // rest.
  explicit Writer(Sink& sink, bool indent = false);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void BeginArray();
  void EndArray();
  // Members in ascending byte order of their names (checked in debug builds).
  void BeginMap();
  void EndMap();
  // Members in the order written.
  void BeginRecord();
  void EndRecord();
  // The name of the next member of the open object.
  void Key(std::string_view name);
  // The same for a literal name (the usual case, many times per reply):
  // its check and its copy are settled when compiled.
  template <size_t N>
  void Key(const char (&name)[N]) {
    const std::string_view s(name);
    if (indent_ || s.size() != N - 1 || !IsPlainName(s)) return Key(s);
    char* d = KeyRoom(s);
    if (d == nullptr) return;
    d[0] = '"';
    std::memcpy(d + 1, name, N - 1);
    d[N] = '"';
    d[N + 1] = ':';
  }

  void Null();
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Shortest round-trip form, plain decimal for 1e-6 <= |x| < 1e21; a
  // non-finite real fails the writer.
  void Real(double d);
  // A number literal as decoded (an empty one is 0); an invalid one fails.
  void NumberLiteral(std::string_view literal);
  // Escaped text; bytes that are not valid UTF-8 become U+FFFD.
  void Text(std::string_view s);
  // A text of exactly n bytes that the caller writes at the returned
  // pointer before its next call on the writer. The bytes go out as they
  // are, so they must need no escape: ASCII from 0x20 to 0x7E except
  // " \ < > & (dates, digits, hex). For fixed-width texts written many
  // times into one reply.
  char* TextRoom(size_t n);
  // Standard Base64 text.
  void Bytes(ByteView b);
  // One value whose JSON the caller appends itself, for a large value of a
  // fixed shape written many times per reply (a parsed field tree): the
  // returned text is where the value's bytes go, its comma (if any)
  // already there. The caller appends only complete, valid JSON with names
  // in order (texts through AppendQuoted), calls RawFlush now and then so
  // that a buffered writer hands its bytes over, stops once ok() is false,
  // and calls nothing else on the writer until it is done. nullptr on a
  // failed or an indenting writer: the caller then writes the value through
  // the calls above.
  std::string* BeginRaw();
  void RawFlush() { MaybeFlush(); }
  // A whole value tree, without recursion.
  void Write(const Value& v);
  // The newline that follows a finished top-level value (replies end so).
  void LineEnd();

  bool ok() const { return ok_; }
  const Error& error() const { return error_; }
  Status status() const;
  // Fails the writer (the first failure is kept).
  void SetError(std::string message);
  // Sends what is buffered to the sink; a no-op on a string writer.
  void Flush();

 private:
  struct Frame {
    bool any = false;     // a member or element has been written
    bool sorted = false;  // names must ascend
#ifndef NDEBUG
    std::string last_key;
#endif
  };

  // Written as it is inside a JSON string: ASCII 0x20 to 0x7E but " \ < >
  // and &.
  static constexpr bool IsPlainName(std::string_view s) {
    for (const char c : s) {
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
    }
    return true;
  }
  // Key's work but the name's bytes: the frame, the comma; then room for
  // the quoted name and its colon (name.size() + 3 bytes), or nullptr on a
  // failed writer.
  char* KeyRoom(std::string_view name);
  void BeginValue();
  void Open(char c, bool sorted);
  void Close(char c);
  void Newline(size_t depth);
  void MaybeFlush() {
    if (sink_ != nullptr && out_->size() >= flush_bytes_) Flush();
  }

  std::string buffer_;
  std::string spare_;  // TextRoom's room on a failed writer
  std::string* out_;
  Sink* sink_ = nullptr;
  size_t flush_bytes_ = kFlushSize;
  bool indent_ = false;
  bool after_key_ = false;
  bool ok_ = true;
  Error error_;
  std::vector<Frame> stack_;
};

// Inline: these run once per value or member of a long list.

[[gnu::always_inline]] inline void Writer::BeginValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.any) *out_ += ',';
  f.any = true;
  if (indent_) Newline(stack_.size());
}

[[gnu::always_inline]] inline char* Writer::KeyRoom(std::string_view name) {
  if (!ok_) return nullptr;
  assert(!stack_.empty() && !after_key_);
  if (stack_.empty()) return nullptr;
  Frame& f = stack_.back();
#ifndef NDEBUG
  assert(!f.sorted || !f.any || std::string_view(f.last_key) < name);
  if (f.sorted) f.last_key.assign(name);
#endif
  const bool comma = f.any;
  f.any = true;
  after_key_ = true;
  const size_t old = out_->size();
  const size_t n = name.size() + 3 + (comma ? 1 : 0);
  out_->resize_and_overwrite(old + n, [&](char* d, size_t) {
    if (comma) d[old] = ',';
    return old + n;
  });
  return out_->data() + old + (comma ? 1 : 0);
}

[[gnu::always_inline]] inline char* Writer::TextRoom(size_t n) {
  if (!ok_) {
    spare_.resize(n);
    return spare_.data();
  }
  BeginValue();
  const size_t old = out_->size();
  out_->resize_and_overwrite(old + n + 2, [&](char* d, size_t) {
    d[old] = '"';
    d[old + n + 1] = '"';
    return old + n + 2;
  });
  return out_->data() + old + 1;
}

// The escaped JSON string form of s, appended to out (quotes included).
void AppendQuoted(std::string& out, std::string_view s);
// The bytes AppendQuoted(out, s) appends (Writer::Text writes the same).
size_t QuotedSize(std::string_view s);
// The bytes of v's decimal form, as Writer::Int writes it.
size_t DecimalSize(int64_t v);

}  // namespace quillmora::kit::json
