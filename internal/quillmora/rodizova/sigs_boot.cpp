// The boot, partition and firmware-volume family of the catalogue:
// "efigpt", "mbr", "uefi_pi_volume", "uefi_capsule", "pchrom", "dmg",
// "qnx_ifs".
#include <span>

#include "quillmora/rodizova/rows.h"

namespace quillmora::rodizova {

// No row of the family is written yet: each keeps its place in the
// catalogue's order (magic.cpp) and is left out of the catalogue until it
// is here.
std::span<const SignatureRow> bootSignatureRows() { return {}; }

}  // namespace quillmora::rodizova
