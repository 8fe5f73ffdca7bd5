// A list answer for tests of the reply path: items whose texts need
// escapes and a replacement character, so the bytes depend on the
// encoder's rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillmora/kit/json_writer.h"

namespace quillmora::riduro {

struct Item {
  int64_t offset;
  std::string value;
  double score;
};

inline void WriteItem(kit::json::Writer& w, const Item& it) {
  w.BeginMap();
  w.Key("offset");
  w.Int(it.offset);
  w.Key("score");
  w.Real(it.score);
  w.Key("value");
  w.Text(it.value);
  w.EndMap();
}

inline std::vector<Item> Items(size_t n) {
  std::vector<Item> out;
  for (size_t i = 0; i < n; i++) {
    out.push_back({static_cast<int64_t>(i) * 4096, "item <" + std::to_string(i) + "> \xff", 0.5 * static_cast<double>(i)});
  }
  return out;
}

}  // namespace quillmora::riduro
