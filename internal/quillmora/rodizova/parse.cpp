/*
 * Turns the zero width that TypeWidth gives for an unrecognised name into a rejection quoting that
 * name.
 */
#include "quillmora/rodizova/parse.h"

#include <string>

namespace quillmora::rodizova {

std::expected<int64_t, Reject> typeSize(std::string_view type) {
  const int64_t w = TypeWidth(type);
  if (w == 0) return std::unexpected(Reject("unknown type: %s", std::string(type)));
  return w;
}

}  // namespace quillmora::rodizova
