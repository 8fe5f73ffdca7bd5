/*
 * Stateless helpers, a bounds-and-progress guard for loops and linear searches over small lists,
 * that read nothing but their arguments.
 */
#include "quillmora/rodizova/common.h"

#include <algorithm>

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

}  // namespace quillmora::rodizova
