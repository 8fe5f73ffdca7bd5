// Stream filters and predictors of the PDF reader. Each decoder works on a
// byte string in memory and returns a fresh one; decoders that can expand
// their input stop at kMaxDecodedBytes of output.
#pragma once

#include <cstdint>
#include <string_view>

#include "quillmora/kit/bytes.h"
#include "quillmora/kit/error.h"

namespace quillmora::pdf {

inline constexpr int64_t kMaxDecodedBytes = 67108864;  // 64 MiB

// Undoes one named filter (names compared exactly). Image filters whose
// output would only be pixels pass their input through.
kit::Result<kit::Bytes> ApplyFilter(std::string_view name, kit::ByteView data);

// Undoes a TIFF (2) or PNG (10-15) predictor; below 2 returns data as is.
kit::Result<kit::Bytes> ApplyPredictor(kit::ByteView data, int64_t predictor, int64_t columns,
                                       int64_t colors, int64_t bits_per_component);

kit::Result<kit::Bytes> DecodeASCIIHex(kit::ByteView data);
kit::Result<kit::Bytes> DecodeASCII85(kit::ByteView data);
kit::Result<kit::Bytes> DecodeRunLength(kit::ByteView data);
kit::Result<kit::Bytes> DecodeLZW(kit::ByteView data);

}  // namespace quillmora::pdf
