// The cryptographic family of the catalogue: "aes_sbox",
// "aes_forward_table", "aes_reverse_table", "aes_rcon",
// "aes_acceleration_table", "rsa", "openssl", "gpg_signed",
// "pem_certificate", "pem_public_key", "pem_private_key", "pkcs_der_hash",
// "luks", "crc32", "sha256", "md5".
#include <span>

#include "quillmora/rodizova/rows.h"

namespace quillmora::rodizova {

// No row of the family is written yet: each keeps its place in the
// catalogue's order (magic.cpp) and is left out of the catalogue until it
// is here.
std::span<const SignatureRow> cryptoSignatureRows() { return {}; }

}  // namespace quillmora::rodizova
