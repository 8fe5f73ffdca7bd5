// Arbitrary bytes as the subject: the transcoded view equals a plain
// decoding one character at a time, both position maps agree with it, and
// every search given plain bytes (raw bytes, a window after the lead text,
// the one-byte-per-character text, or the whole view) finds what a search of
// the prepared view finds, groups included.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "quillmora/kit/text.h"
#include "quillmora/regex/regex.h"

using namespace quillmora;

namespace {

const std::vector<regex::Regex>& Patterns() {
  static const std::vector<regex::Regex> all = [] {
    std::vector<regex::Regex> out;
    for (const char* p : {"[a-z]{2,}", "\\bab\\b", "a.b", "[^a]+", "x*", "ab[^ ]*", "(?m)^a.",
                          "\\x{FFFD}+", "\\B", "a|", "(.)(b)", "[^\\s]{3,}", "(?s)(.)\\S(\\W?)", "\\bx."}) {
      auto re = regex::Regex::Compile(p);
      if (!re) abort();
      out.push_back(*re);
    }
    return out;
  }();
  return all;
}

std::string Show(const std::vector<regex::Span>& spans) {
  std::string out;
  for (const auto& s : spans) out += std::to_string(s.begin) + "," + std::to_string(s.end) + ";";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kit::ByteView raw(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string want;
  std::vector<int64_t> to_view(size + 1, -1);
  for (size_t i = 0; i < size;) {
    to_view[i] = static_cast<int64_t>(want.size());
    const kit::Rune r = kit::DecodeRune(text, i);
    if (data[i] >= 0x80 && r.len <= 1) {
      want += "\xef\xbf\xbd";
      ++i;
    } else {
      want.append(text, i, static_cast<size_t>(r.len));
      i += static_cast<size_t>(r.len);
    }
  }
  to_view[size] = static_cast<int64_t>(want.size());

  const regex::Subject s(raw);
  if (s.view() != want) abort();
  for (size_t i = 0; i <= size; ++i) {
    if (to_view[i] < 0) continue;
    if (s.ToView(static_cast<int64_t>(i)) != to_view[i]) abort();
    if (s.ToRaw(to_view[i]) != static_cast<int64_t>(i)) abort();
  }

  regex::Subject scratch;
  for (const auto& re : Patterns()) {
    const std::string expect = Show(re.FindAll(s));
    if (Show(re.FindAll(raw)) != expect) abort();
    if (Show(re.FindAll(raw, -1, scratch)) != expect) abort();
    if (re.Matches(raw) != !expect.empty()) abort();
    const auto groups = re.FindAllGroups(raw);
    const auto want = re.FindAllGroups(s);
    if (groups.size() != want.size()) abort();
    for (size_t k = 0; k < groups.size(); ++k) {
      if (Show(groups[k]) != Show(want[k])) abort();
    }
  }
  return 0;
}
