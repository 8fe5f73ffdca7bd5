// Texts of binary formats: NUL-terminated fields and Unix times.
#pragma once

#include <cstdint>
#include <string>

#include "quillmora/kit/bytes.h"

namespace quillmora::binfmt {

// UTC date and time of a Unix time: "2023-11-14 22:13:20". Any 64-bit
// count of seconds, before 1970 too (the year has at least four digits).
std::string EpochToString(int64_t seconds);

// Text of the bytes before the first NUL byte, or of all of them.
std::string CStringOf(kit::ByteView b);

}  // namespace quillmora::binfmt
