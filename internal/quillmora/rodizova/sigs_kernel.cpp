// The kernel, text and capture family of the catalogue: "copyright",
// "wind_kernel", "vxworks_symtab", "ecos", "linux_kernel",
// "linux_boot_image", "linux_arm_zimage", "linux_arm64_boot_image",
// "pcapng", "pjl", "srecord", "srecord_generic".
#include <span>

#include "quillmora/rodizova/rows.h"

namespace quillmora::rodizova {

// No row of the family is written yet: each keeps its place in the
// catalogue's order (magic.cpp) and is left out of the catalogue until it
// is here.
std::span<const SignatureRow> kernelSignatureRows() { return {}; }

}  // namespace quillmora::rodizova
