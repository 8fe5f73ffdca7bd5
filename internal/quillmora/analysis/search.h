// Byte and regular-expression search over a byte range of a document.
//
// Both engines read the range in chunks of 1 MiB with a short read-ahead
// (one byte less than the needle, or 4 KiB for a pattern), report only the
// hits that start inside a chunk, stop at a cap on the number of hits and
// return the hits in ascending order of offset. A negative length reaches to
// the end of the document; max 0 or less means 10000. Each read is cut at
// the document's end, but a chunk that would start past it (or a negative
// start) fails with the document's "range start out of bounds".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/analysis/context.h"
#include "quillmora/document/document.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"
#include "quillmora/regex/regex.h"

namespace quillmora::analysis {

// The sample of a hit: the lowercase hex of at most the first 32 matched
// bytes, held in the hit itself rather than on the heap (one search can make
// millions of hits). It holds any text of at most 64 bytes; a longer one is
// cut there.
class HexSample {
 public:
  static constexpr size_t kCapacity = 64;
  HexSample() = default;
  HexSample(std::string_view s) { assign(s); }  // NOLINT: a sample is its text
  HexSample(const char* s) : HexSample(std::string_view(s)) {}
  HexSample(const std::string& s) : HexSample(std::string_view(s)) {}
  // The hex of the first 32 bytes of b.
  static HexSample Of(kit::ByteView b);

  operator std::string_view() const { return std::string_view(text_, size_); }  // NOLINT
  std::string str() const { return std::string(text_, size_); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  friend bool operator==(const HexSample& a, const HexSample& b) {
    return std::string_view(a) == std::string_view(b);
  }
  friend bool operator==(const HexSample& a, std::string_view b) { return std::string_view(a) == b; }
  friend bool operator==(const HexSample& a, const std::string& b) { return std::string_view(a) == b; }
  friend bool operator==(const HexSample& a, const char* b) { return std::string_view(a) == b; }

 private:
  void assign(std::string_view s);
  char text_[kCapacity] = {};
  uint8_t size_ = 0;
};

struct SearchHit {
  int64_t Offset = 0;  // document offset of the first matched byte
  int64_t Length = 0;  // bytes matched (0 for an empty match)
  HexSample Sample;    // lowercase hex of at most the first 32 matched bytes
  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

inline constexpr int64_t kSearchChunk = 1 << 20;
inline constexpr int64_t kRegexReadAhead = 4096;
inline constexpr int64_t kDefaultSearchMax = 10000;

// Every occurrence of needle, overlapping ones included. An empty needle
// fails with "empty needle" before anything is read. Both searches fail
// with kit::TooManyItems() rather than list more hits than a list may hold.
kit::Result<std::vector<SearchHit>> SearchBytesContext(const Context& ctx,
                                                       const document::Document& doc,
                                                       int64_t start, int64_t length,
                                                       kit::ByteView needle, int64_t max);
kit::Result<std::vector<SearchHit>> SearchBytes(const document::Document& doc, int64_t start,
                                                int64_t length, kit::ByteView needle,
                                                int64_t max);

// The successive non-overlapping matches of pattern (text mode of the
// regular-expression layer), each chunk searched on its own. A pattern that
// does not compile fails with the compiler's message before anything is
// read.
kit::Result<std::vector<SearchHit>> SearchRegexContext(const Context& ctx,
                                                       const document::Document& doc,
                                                       int64_t start, int64_t length,
                                                       std::string_view pattern, int64_t max);
kit::Result<std::vector<SearchHit>> SearchRegex(const document::Document& doc, int64_t start,
                                                int64_t length, std::string_view pattern,
                                                int64_t max);

// The chunked walk of SearchRegexContext with an expression compiled by the
// caller (in either mode).
kit::Result<std::vector<SearchHit>> searchCompiledContext(const Context& ctx,
                                                          const document::Document& doc,
                                                          int64_t start, int64_t length,
                                                          const regex::Regex& re, int64_t max);

// The lowercase hexadecimal of at most the first 32 bytes.
std::string hexPreview(kit::ByteView b);

}  // namespace quillmora::analysis
