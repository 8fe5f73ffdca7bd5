// The filesystem family of the catalogue: "squashfs", "cramfs", "romfs",
// "ext", "fat", "ntfs", "apfs", "btrfs", "logfs".
#include <span>

#include "quillmora/rodizova/rows.h"

namespace quillmora::rodizova {

// No row of the family is written yet: each keeps its place in the
// catalogue's order (magic.cpp) and is left out of the catalogue until it
// is here.
std::span<const SignatureRow> filesystemSignatureRows() { return {}; }

}  // namespace quillmora::rodizova
