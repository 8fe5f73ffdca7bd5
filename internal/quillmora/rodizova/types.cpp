#include "quillmora/rodizova/types.h"

#include <string>
#include <string_view>

#include "quillmora/kit/text.h"

namespace quillmora::rodizova {

Reject Reject::Wrap(const char* prefix) const {
  Reject out = *this;
  // With three prefixes held, keep is 2, so the innermost one is dropped and the count stays 3.
  const int keep = n_prefixes_ < 3 ? n_prefixes_ : 2;
  for (int i = keep; i > 0; --i) out.prefixes_[i] = prefixes_[i - 1];
  out.prefixes_[0] = prefix;
  out.n_prefixes_ = keep + 1;
  return out;
}

std::string Reject::Text() const {
  std::string out;
  for (int i = 0; i < n_prefixes_; ++i) {
    out += prefixes_[i];
    out += ": ";
  }
  int next_arg = 0;
  auto take = [&]() -> int64_t { return next_arg < 2 ? args_[next_arg++] : 0; };
  for (const char* p = format_; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    // %[flags][width][.precision]conversion
    std::string spec = "%";
    ++p;
    while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0') spec += *p++;
    while (*p >= '0' && *p <= '9') spec += *p++;
    if (*p == '.') {
      spec += *p++;
      while (*p >= '0' && *p <= '9') spec += *p++;
    }
    switch (*p) {
      case '\0':
        out += spec;
        return out;
      case '%':
        out += '%';
        break;
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        // The integer forms of the descriptions (kit::FormatIntConversion).
        spec += *p == 'i' || *p == 'u' ? 'd' : *p;
        kit::IntConversion c;
        kit::ParseIntConversion(std::string_view(spec).substr(1), &c);
        out += kit::FormatIntConversion(take(), c);
        break;
      }
      case 'c':
        out += static_cast<char>(take());
        break;
      case 't':
        out += take() != 0 ? "true" : "false";
        break;
      case 'q':
        out += kit::Quote(text_);
        break;
      case 's':
      case 'v':
      case 'w':
        out += text_;
        break;
      default:
        out += spec;
        out += *p;
        break;
    }
  }
  return out;
}

}  // namespace quillmora::rodizova
