// What sox says of a sound file: its rate, channels and length from
// `sox --i`, and its peak level from `sox <file> -n stats`. Header-only;
// only tests include it.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "quillmora/testkit/testkit.h"

namespace quillmora::testkit {

struct SoxFacts {
  int64_t rate = 0, channels = 0, samples = 0;  // samples per channel
  double peak_db = 0;                           // "Pk lev dB" of stats
};

inline SoxFacts Sox(const std::string& path) {
  SoxFacts f;
  f.rate = std::stoll(RunOk("sox --i -r '" + path + "'"));
  f.channels = std::stoll(RunOk("sox --i -c '" + path + "'"));
  f.samples = std::stoll(RunOk("sox --i -s '" + path + "'"));
  std::istringstream lines(RunOk("sox '" + path + "' -n stats 2>&1"));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Pk lev dB")) std::istringstream(line.substr(9)) >> f.peak_db;
  }
  return f;
}

}  // namespace quillmora::testkit
