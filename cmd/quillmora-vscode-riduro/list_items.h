// A list answer for tests of the reply path: items whose texts need
// escapes and a replacement character, so the bytes depend on the
// encoder's rules; and the bytes a reply must arrive as.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/reply.h"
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

// The reply's bytes written straight into one text, with the line end that
// ends a reply: what the client must receive for it.
inline std::string Encoded(const api::Reply& r) {
  std::string out;
  kit::json::Writer w(out);
  r.Write(w);
  w.LineEnd();
  return out;
}

}  // namespace quillmora::riduro
