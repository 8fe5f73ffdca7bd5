#include "quillmora/rodizova/common.h"

#include <algorithm>
#include <cstring>

#include "quillmora/kit/bytes.h"

namespace quillmora::rodizova {

bool IsOffsetSafe(int64_t length, int64_t next, std::optional<int64_t> previous) {
  if (next >= length) return false;
  // Equality fails too: after 40, a next of 40 ends the loop, so a zero-length block cannot repeat
  // forever.
  return !previous || next > *previous;
}

bool containsInt(std::span<const int64_t> list, int64_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

std::string_view lookupMap(std::span<const std::pair<int64_t, std::string_view>> table, int64_t key,
                           std::string_view fallback) {
  // With duplicate keys the first entry wins; the returned view borrows the table's or fallback's
  // text, which must outlive it.
  for (const auto& [k, text] : table) {
    if (k == key) return text;
  }
  return fallback;
}

bool byteInSlice(uint8_t b, std::span<const uint8_t> list) {
  return std::find(list.begin(), list.end(), b) != list.end();
}

CText CTextAt(kit::ByteView data, int64_t from, ScanContext& ctx, int64_t field) {
  const int64_t len = static_cast<int64_t>(data.size());
  if (from < 0 || from >= len || field <= 0) return {};
  const int64_t stop = kit::SatAdd(from, field) < len ? from + field : len;
  int64_t end = stop;
  if (stop - from <= 2 * kMaxDescriptionText) {
    // A small field is searched where it lies: its cost is bounded by its
    // size, and the context's search for the next NUL keeps its memo for
    // the texts that run on.
    const void* nul = std::memchr(data.data() + from, 0, static_cast<size_t>(stop - from));
    if (nul != nullptr) end = static_cast<const uint8_t*>(nul) - data.data();
  } else {
    const int64_t nul = ctx.NextNul(from);
    if (nul >= 0 && nul < stop) end = nul;
  }
  CText t;
  t.length = end - from;
  const kit::ByteView b = Slice(data, from, std::min<int64_t>(t.length, kMaxDescriptionText));
  t.shown.assign(reinterpret_cast<const char*>(b.data()), b.size());
  return t;
}

namespace describe {

std::string Format(std::string_view f, std::span<const Value> values) {
  std::string out;
  size_t arg = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%' || i + 1 >= f.size()) {
      out += f[i];
      continue;
    }
    const char v = f[i + 1];
    if (v == '%') {
      out += '%';
      ++i;
      continue;
    }
    // The format was checked against the arguments when compiled.
    const Value& a = values[arg++];
    if (v == 's' || v == 'q' || v == 'v' || v == 't') {
      ++i;
      if (a.kind == Kind::kText) {
        out += v == 'q' ? kit::Quote(a.s) : std::string(a.s);
      } else if (a.kind == Kind::kBool) {
        out += a.i != 0 ? "true" : "false";
      } else {
        out += std::to_string(a.i);
      }
      continue;
    }
    kit::IntConversion c;
    const size_t used = kit::ParseIntConversion(f.substr(i + 1), &c);
    out += kit::FormatIntConversion(a.i, c);
    i += used;
  }
  return out;
}

}  // namespace describe

}  // namespace quillmora::rodizova
