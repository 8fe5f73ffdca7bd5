// The JBOOT ROM header, which two families read: 20 bytes into a JBOOT
// firmware header (bootloaders) and into each of the two 80-byte headers of
// a DLK encrypted image (vendor firmware).
#pragma once

#include "quillmora/rodizova/parse.h"

namespace quillmora::rodizova {

inline constexpr Layout kJbootROMHeader{Field("rom_id_size", "u32"),  Field("rom_id", "u32"),
                                        Field("product_id", "u32"),   Field("func_id", "u32"),
                                        Field("erase_offset", "u32"), Field("erase_size", "u32"),
                                        Field("data_offset", "u32"),  Field("data_size", "u32")};

}  // namespace quillmora::rodizova
