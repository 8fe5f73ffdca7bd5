// The bootloader and router firmware family of the catalogue: "uimage",
// "packimg", "uboot", "trx", "tplink", "tplink_rtos", "dlob", "arcadyan",
// "chk", "seama", "cfe", "jboot_arm", "jboot_stag", "jboot_sch2", "binhdr".
#include <span>

#include "quillmora/rodizova/rows.h"

namespace quillmora::rodizova {

// No row of the family is written yet: each keeps its place in the
// catalogue's order (magic.cpp) and is left out of the catalogue until it
// is here.
std::span<const SignatureRow> bootloaderSignatureRows() { return {}; }

}  // namespace quillmora::rodizova
