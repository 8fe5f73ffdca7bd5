#include "quillmora/binfmt/text.h"

#include <cstring>

#include "quillmora/kit/calendar.h"
#include "quillmora/kit/text.h"

namespace quillmora::binfmt {

std::string EpochToString(int64_t seconds) {
  const kit::CivilTime t = kit::CivilFromUnix(seconds);
  return kit::Sprintf("%04lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(t.Year), t.Month,
                      t.Day, t.Hour, t.Minute, t.Second);
}

std::string CStringOf(kit::ByteView b) {
  // An empty view may hold a null pointer, which memchr must not be given even with length 0.
  if (b.empty()) return std::string();
  const void* nul = std::memchr(b.data(), 0, b.size());
  const size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - b.data()) : b.size();
  return std::string(reinterpret_cast<const char*>(b.data()), len);
}

}  // namespace quillmora::binfmt
