// Texts of binary formats: NUL-terminated fields and Unix times.
#pragma once

#include <cstdint>
#include <string>

#include "quillmora/kit/bytes.h"

namespace quillmora::binfmt {

// UTC date and time of a 32-bit Unix time: "2023-11-14 22:13:20".
std::string EpochToString(uint32_t seconds);

// Text of the bytes before the first NUL byte, or of all of them.
std::string CStringOf(kit::ByteView b);

}  // namespace quillmora::binfmt
