// The Mach-O parser's name tables, for its tests.
#pragma once

#include <cstdint>
#include <string>

namespace quillmora::parsers {

std::string cpuTypeName(uint32_t cputype);
std::string machoFileType(uint32_t filetype);

struct LoadCommandName {
  std::string name;
  bool required = false;  // bit 31 of cmd was set
};
LoadCommandName loadCommandName(uint32_t cmd);

}  // namespace quillmora::parsers
