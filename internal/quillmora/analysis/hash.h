// Digests of a byte range of a document: the byte count, CRC-32 (IEEE),
// MD5, SHA-1, SHA-256 and SHA-512, all from one read of each byte.
#pragma once

#include <cstdint>
#include <string>

#include "quillmora/analysis/context.h"
#include "quillmora/document/document.h"
#include "quillmora/kit/error.h"

namespace quillmora::analysis {

struct Digests {
  int64_t Length = 0;  // bytes fed to the digests
  std::string CRC32;   // 8 lowercase hex digits, most significant first
  std::string MD5;     // lowercase hex, 32 digits
  std::string SHA1;    // 40
  std::string SHA256;  // 64
  std::string SHA512;  // 128
  friend bool operator==(const Digests&, const Digests&) = default;
};

// The range is walked chunk by chunk through the document (a negative start
// counts as 0, a negative length, or one reaching past the end, runs to the
// end); a start at or past the end digests nothing. A chunk read that fails
// is the answer. Large ranges are digested on worker threads, one per
// digest, each chunk read once and shared by all of them. The context is
// tested before each chunk.
kit::Result<Digests> HashesContext(const Context& ctx, const document::Document& doc, int64_t start,
                                   int64_t length);
kit::Result<Digests> Hashes(const document::Document& doc, int64_t start, int64_t length);

}  // namespace quillmora::analysis
