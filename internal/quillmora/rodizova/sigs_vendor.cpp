// The vendor firmware and device image family of the catalogue: "autel",
// "android_sparse", "dtb", "android_bootimg", "dlink_tlv", "dlke", "shrs",
// "dkbs", "dms", "encfw", "encrpted_img", "wince", "mh01", "csman", "dxbc",
// "matter_ota", "rtk", "dpapi", "qcow".
#include <span>

#include "quillmora/rodizova/rows.h"

namespace quillmora::rodizova {

// No row of the family is written yet: each keeps its place in the
// catalogue's order (magic.cpp) and is left out of the catalogue until it
// is here.
std::span<const SignatureRow> vendorSignatureRows() { return {}; }

}  // namespace quillmora::rodizova
