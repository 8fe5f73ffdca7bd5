// The compression family of the catalogue: "xz", "lzma", "bzip2", "zstd",
// "lz4", "lzop", "lzfse", "zlib", "compressd".
#include <span>

#include "quillmora/rodizova/rows.h"

namespace quillmora::rodizova {

// No row of the family is written yet: each keeps its place in the
// catalogue's order (magic.cpp) and is left out of the catalogue until it
// is here.
std::span<const SignatureRow> compressionSignatureRows() { return {}; }

}  // namespace quillmora::rodizova
