// One row of a hex view and its writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillmora/kit/json_writer.h"

namespace quillmora::api::wire {

struct HexRow {
  int64_t offset = 0;
  std::string hex;
  std::vector<std::string> bytes;
  std::string ascii;
};

// A map: "ascii", "bytes" (the cells), "hex", "offset".
void WriteHexRow(kit::json::Writer& w, const HexRow& r);

}  // namespace quillmora::api::wire
