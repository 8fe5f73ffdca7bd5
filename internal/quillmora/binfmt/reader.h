// The cursor over outside bytes. A Reader walks a byte view (or a document
// window it keeps alive) with typed reads, and remembers the first read that
// failed: every later read returns zero or an empty value and moves nothing,
// so a parser reads a whole header and tests ok() once.
//
//   binfmt::Reader r(window, binfmt::Endian::Big);
//   const uint32_t magic = r.U32();
//   const uint16_t count = r.U16();
//   r.Skip(2);
//   std::string_view name = r.CString(64);
//   if (!r.ok()) return kit::Fail(r.error()->Text());
//
// Positions are counted from the start of the view; offsets (in errors and
// offset()) add the base, the document offset of the view's first byte.
// Reads never allocate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmora/document/cursor.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::binfmt {

enum class Endian { Little, Big };

// Why a read failed, and where.
struct ReadError {
  enum class Kind : uint8_t {
    Short,         // the read, skip or seek ran past the end of the data
    Negative,      // a negative length or position was asked for
    Unterminated,  // no NUL byte within the limit of a C-string read
  };
  Kind kind = Kind::Short;
  // Offset (base included) at which the failed read started.
  int64_t offset = 0;
  // Bytes the read needed from there (saturated; 0 for Negative).
  int64_t wanted = 0;

  // "unexpected end of data at offset 12", "negative length at offset 12",
  // "unterminated string at offset 12".
  std::string Text() const;
  kit::Error ToError() const { return kit::Error(Text()); }
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

class Reader {
 public:
  explicit Reader(kit::ByteView data, Endian order = Endian::Little, int64_t base = 0)
      : data_(data), base_(base), order_(order) {}
  // Over a document window, kept alive as long as the reader; its offset is
  // the base.
  explicit Reader(document::Window window, Endian order = Endian::Little)
      : data_(window.view()), base_(window.offset()), order_(order), keep_(std::move(window)) {}

  int64_t size() const { return static_cast<int64_t>(data_.size()); }
  int64_t pos() const { return pos_; }
  int64_t remaining() const { return size() - pos_; }
  int64_t base() const { return base_; }
  // base + pos, saturated.
  int64_t offset() const { return kit::SatAdd(base_, pos_); }
  kit::ByteView data() const { return data_; }

  Endian order() const { return order_; }
  void set_order(Endian order) { order_ = order; }

  bool ok() const { return !error_; }
  // The first failure, or none.
  const std::optional<ReadError>& error() const { return error_; }

  // Integers in the reader's byte order, and in a fixed one.
  uint8_t U8();
  uint16_t U16() { return static_cast<uint16_t>(Uint(2, order_)); }
  uint32_t U24() { return static_cast<uint32_t>(Uint(3, order_)); }
  uint32_t U32() { return static_cast<uint32_t>(Uint(4, order_)); }
  uint64_t U64() { return Uint(8, order_); }
  uint16_t U16LE() { return static_cast<uint16_t>(Uint(2, Endian::Little)); }
  uint16_t U16BE() { return static_cast<uint16_t>(Uint(2, Endian::Big)); }
  uint32_t U24LE() { return static_cast<uint32_t>(Uint(3, Endian::Little)); }
  uint32_t U24BE() { return static_cast<uint32_t>(Uint(3, Endian::Big)); }
  uint32_t U32LE() { return static_cast<uint32_t>(Uint(4, Endian::Little)); }
  uint32_t U32BE() { return static_cast<uint32_t>(Uint(4, Endian::Big)); }
  uint64_t U64LE() { return Uint(8, Endian::Little); }
  uint64_t U64BE() { return Uint(8, Endian::Big); }
  // An unsigned integer of 1 to 8 bytes.
  uint64_t Uint(int width, Endian order);

  // The next n bytes (a view into the data).
  kit::ByteView Bytes(int64_t n);
  // The next n bytes as text, taken as they are.
  std::string_view Text(int64_t n) { return kit::AsText(Bytes(n)); }
  // A fixed field of n bytes; its text ends at its first NUL byte.
  std::string_view FixedCString(int64_t n);
  // Text up to the next NUL byte, which is consumed too. Fails as
  // Unterminated when no NUL lies within max bytes (or before the end).
  std::string_view CString(int64_t max);
  // Whether the next bytes equal `magic`; consumes them only when they do.
  // Data too short for the magic is a mismatch, not an error.
  bool Match(kit::ByteView magic);

  // Moves n bytes on; past the end fails like a short read.
  void Skip(int64_t n);
  // Moves to a position of the view, 0 to size() inclusive.
  void Seek(int64_t pos);
  // A reader over the next n bytes (same order, base at its first byte);
  // this reader moves past them. On failure both readers carry the error.
  Reader Sub(int64_t n);

  // Marks the reader failed (first failure wins); for format checks that
  // want the same sticky handling as short reads.
  void Fail(ReadError e) {
    if (!error_) error_ = e;
  }

 private:
  // Whether n more bytes are there; records the failure when not.
  bool Need(int64_t n);

  kit::ByteView data_;
  int64_t base_ = 0;
  int64_t pos_ = 0;
  Endian order_ = Endian::Little;
  std::optional<ReadError> error_;
  document::Window keep_;
};

// Unsigned little-endian values of the first bytes of a view; none when the
// view is shorter than the value.
std::optional<uint16_t> LE16(kit::ByteView b);
std::optional<uint32_t> LE32(kit::ByteView b);
std::optional<uint64_t> LE64(kit::ByteView b);
std::optional<uint16_t> BE16(kit::ByteView b);
std::optional<uint32_t> BE32(kit::ByteView b);
std::optional<uint64_t> BE64(kit::ByteView b);

}  // namespace quillmora::binfmt
