// Helpers shared by the signature parsers. The readers of binary formats
// (cursor, layouts, checksums, texts) live in binfmt; the names the parsers
// know them by are kept here, with the few helpers every family needs:
// rejections (Fail), bounds (Remaining, InBounds, Slice), C texts from the
// buffer (CTextAt, GetCString) and descriptions (Describe).
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quillmora/binfmt/checksum.h"
#include "quillmora/binfmt/reader.h"
#include "quillmora/binfmt/text.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/text.h"
#include "quillmora/rodizova/context.h"
#include "quillmora/rodizova/types.h"

namespace quillmora::rodizova {

using binfmt::CRC32;
using binfmt::EpochToString;
// Unsigned little-endian value of the first four bytes; none when there are
// fewer.
using binfmt::LE32;
inline uint32_t crc32c(kit::ByteView b) { return binfmt::CRC32C(b); }

// ---- Rejections and bounds ----

// A rejection as a parser returns it: a static format and up to two
// integers (or one text and two integers), e.g.
//   return Fail("gzip: unknown OS ID %d", os);
inline std::unexpected<Reject> Fail(const char* format) { return std::unexpected(Reject(format)); }
inline std::unexpected<Reject> Fail(const char* format, int64_t a, int64_t b = 0) {
  return std::unexpected(Reject(format, a, b));
}
inline std::unexpected<Reject> Fail(const char* format, std::string text, int64_t a = 0, int64_t b = 0) {
  return std::unexpected(Reject(format, std::move(text), a, b));
}

// Bytes from `offset` to the end of the buffer (negative past it).
inline int64_t Remaining(kit::ByteView data, int64_t offset) { return static_cast<int64_t>(data.size()) - offset; }

// The buffer's length as a signed position.
inline int64_t BufferLength(kit::ByteView data) { return static_cast<int64_t>(data.size()); }

// Whether `offset` is the position of a byte of the buffer.
inline bool InBounds(kit::ByteView data, int64_t offset) {
  return offset >= 0 && offset < static_cast<int64_t>(data.size());
}

// The bytes [from, from + n) of the buffer, cut to what is there (empty for
// a start outside it or a count of zero or less).
inline kit::ByteView Slice(kit::ByteView data, int64_t from, int64_t n) {
  const int64_t len = static_cast<int64_t>(data.size());
  if (from < 0 || from >= len || n <= 0) return {};
  return data.subspan(static_cast<size_t>(from), static_cast<size_t>(std::min(n, len - from)));
}

// An accepted hit as a parser returns it.
inline SignatureResult Accepted(int64_t offset, int64_t size, uint8_t confidence, std::string description) {
  SignatureResult res;
  res.Offset = offset;
  res.Size = size;
  res.Confidence = confidence;
  res.Description = std::move(description);
  return res;
}

// ---- C texts ----

// Texts taken from the scanned data into a description (names, labels,
// banners) are cut to this many bytes; sizes and positions still count
// their full length.
inline constexpr int64_t kMaxDescriptionText = 4096;

// A C text of the buffer: its full length in bytes (the NUL not counted)
// and at most its first kMaxDescriptionText bytes.
struct CText {
  int64_t length = 0;
  std::string shown;
};

// No bound but the buffer's end.
inline constexpr int64_t kToBufferEnd = INT64_MAX;

// The text from `from` up to the first NUL byte, the end of the buffer, or
// `field` bytes (a fixed-size field of a header), whichever comes first;
// empty for a start outside the buffer. The NUL is found through the scan
// context, so a buffer of headers whose texts all run to one late NUL is
// searched once per scan, not once per header, and no more than
// kMaxDescriptionText bytes are ever copied: this is the one way a parser
// reads a C text.
CText CTextAt(kit::ByteView data, int64_t from, ScanContext& ctx, int64_t field = kToBufferEnd);

// The text alone (at most kMaxDescriptionText bytes of it).
inline std::string GetCString(kit::ByteView data, int64_t from, ScanContext& ctx, int64_t field = kToBufferEnd) {
  return CTextAt(data, from, ctx, field).shown;
}

// ---- Walk guards, tables, byte classes ----

// The loop guard of block walks: the next position lies below the length
// and, once there was a previous step, strictly beyond it.
bool IsOffsetSafe(int64_t length, int64_t next, std::optional<int64_t> previous);

bool containsInt(std::span<const int64_t> list, int64_t v);

// The text for a key of a constant table, or the fallback.
std::string_view lookupMap(std::span<const std::pair<int64_t, std::string_view>> table, int64_t key,
                           std::string_view fallback);

// 10 to 126 inclusive: line feed and the control codes up to 31 count, tab
// and DEL do not.
constexpr bool IsPrintableASCII(uint8_t b) { return b >= 10 && b <= 126; }
constexpr bool IsASCIINumber(uint8_t b) { return b >= '0' && b <= '9'; }

bool byteInSlice(uint8_t b, std::span<const uint8_t> list);

// ---- Descriptions ----

namespace describe {

enum class Kind : uint8_t { kInt, kBool, kText };

template <class T>
consteval Kind KindOf() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return Kind::kBool;
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    return Kind::kInt;
  } else {
    static_assert(std::is_convertible_v<const T&, std::string_view>,
                  "a description takes integers, booleans and texts");
    return Kind::kText;
  }
}

// Whether a format fits its arguments: %d %x %X %o %b %c (with the flags,
// width and precision of kit::IntConversion) and %v take an integer; %t and
// %v a boolean; %s, %q and %v a text; %% is a percent sign.
consteval bool Fits(std::string_view f, std::span<const Kind> kinds) {
  size_t arg = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    if (i + 1 >= f.size()) return false;
    if (f[i + 1] == '%') {
      ++i;
      continue;
    }
    if (arg >= kinds.size()) return false;
    const Kind k = kinds[arg++];
    const char v = f[i + 1];
    if (v == 's' || v == 'q' || v == 'v' || v == 't') {
      if (v == 's' || v == 'q') {
        if (k != Kind::kText) return false;
      } else if (v == 't') {
        if (k != Kind::kBool) return false;
      }
      ++i;
      continue;
    }
    if (k != Kind::kInt) return false;
    const size_t used = kit::ParseIntConversion(f.substr(i + 1), nullptr);
    if (used == 0) return false;
    i += used;
  }
  return arg == kinds.size();
}

// One argument as the formatter sees it.
struct Value {
  Kind kind;
  int64_t i = 0;
  std::string_view s;
};
template <class T>
Value ValueOf(const T& v) {
  constexpr Kind k = KindOf<T>();
  if constexpr (k == Kind::kText) {
    return {k, 0, std::string_view(v)};
  } else {
    return {k, static_cast<int64_t>(v), {}};
  }
}

std::string Format(std::string_view format, std::span<const Value> values);

}  // namespace describe

// A description's format, checked against the types of its arguments when
// compiled.
template <class... Args>
class DescriptionFormat {
 public:
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval DescriptionFormat(const S& s) : text_(s) {
    constexpr describe::Kind kinds[] = {describe::KindOf<Args>()..., describe::Kind::kInt};
    if (!describe::Fits(text_, std::span<const describe::Kind>(kinds, sizeof...(Args)))) {
      throw "the format does not fit its arguments";
    }
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// A description from a format and its arguments, every integer read as
// int64_t, so formats are written with %d whatever the field's width:
//   res.Description = Describe("ZIP archive, version: %d.%d, file count: %d", v / 10, v % 10, n);
// The integer forms are kit::FormatIntConversion's ("%#X" of 0 is "0X0",
// "0x%x" of -1 is "0x-1", "%#018X" has its prefix outside the width); %s
// and %v copy a text, %q quotes it (kit::Quote), %t writes true or false.
template <class... Args>
std::string Describe(DescriptionFormat<std::type_identity_t<Args>...> format, const Args&... args) {
  const describe::Value values[] = {describe::ValueOf(args)..., describe::Value{describe::Kind::kInt, 0, {}}};
  return describe::Format(format.text(), std::span<const describe::Value>(values, sizeof...(Args)));
}

}  // namespace quillmora::rodizova
