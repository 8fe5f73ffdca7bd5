// Indicator extraction over the strings of a range.
//
// Matching string by string costs one regex call per string and category:
// 3 million calls for a full 200,000 strings. Instead the strings are joined
// into batches, one line feed between two strings, and each pattern runs
// once over a batch. That gives exactly the matches of the string-by-string
// loop: no string holds a line feed (the extraction keeps only tab and
// 20-7E), no pattern can match one or match the empty text, and a line feed
// is a non-word character just as the edge of a lone string is, so `\b`
// sees the same boundaries and no match spans two strings.
#include "quillmora/analysis/ioc.h"

#include <algorithm>
#include <cstdlib>

#include "quillmora/analysis/strings.h"
#include "quillmora/kit/bytes.h"
#include "quillmora/kit/limits.h"
#include "quillmora/regex/regex.h"

namespace quillmora::analysis {

namespace {

constexpr std::array<std::string_view, kIndicatorCategories> kNames = {
    "url",     "domain", "email",    "ipv4",   "ipv6",  "guid", "md5", "sha1",
    "sha256",  "winpath", "unc",     "unixpath", "regkey", "onion", "btc",
};

constexpr std::array<std::string_view, kIndicatorCategories> kPatterns = {
    R"((?i)\b(?:https?|ftp)://[A-Za-z0-9\-._~:/?#\[\]@!$&'()*+,;=%]+)",
    R"((?i)\b(?:[a-z0-9](?:[a-z0-9\-]{0,61}[a-z0-9])?\.)+(?:com|net|org|io|co|uk|de|fr|ru|cn|info|xyz|app|dev|sh|me|gov|mil|edu|biz)\b)",
    R"((?i)\b[A-Z0-9._%+\-]+@[A-Z0-9.\-]+\.[A-Z]{2,}\b)",
    R"(\b(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\b)",
    R"(\b(?:[0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4}\b)",
    R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)",
    R"(\b[a-fA-F0-9]{32}\b)",
    R"(\b[a-fA-F0-9]{40}\b)",
    R"(\b[a-fA-F0-9]{64}\b)",
    R"([A-Za-z]:\\(?:[^\\/:*?"<>|\r\n]+\\)*[^\\/:*?"<>|\r\n]*)",
    R"(\\\\[A-Za-z0-9._\-]+(?:\\[^\\/:*?"<>|\r\n]+)+)",
    R"((?:/(?:etc|var|usr|opt|home|tmp|root|srv|bin|sbin|lib|lib64)(?:/[A-Za-z0-9._\-]+)+))",
    R"((?i)\b(?:HKLM|HKCU|HKCR|HKU|HKCC|HKEY_[A-Z_]+)\\[^\s"<>]+)",
    R"((?i)\b[a-z2-7]{16,56}\.onion\b)",
    R"(\b(?:[13][a-km-zA-HJ-NP-Z1-9]{25,34}|bc1[a-z0-9]{20,90})\b)",
};

// Every string is printable ASCII, so one byte is one character.
const std::array<regex::Regex, kIndicatorCategories>& compiled() {
  static const std::array<regex::Regex, kIndicatorCategories> res = [] {
    auto one = [](size_t i) {
      auto re = regex::Regex::Compile(kPatterns[i], regex::Mode::Byte);
      if (!re) std::abort();  // the patterns are fixed; a failure is a build fault
      return std::move(*re);
    };
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return std::array<regex::Regex, kIndicatorCategories>{one(I)...};
    }(std::make_index_sequence<kIndicatorCategories>{});
  }();
  return res;
}

// Bytes of joined text per batch; a longer string is a batch of its own.
constexpr size_t kBatchBytes = size_t{1} << 20;

kit::ByteView bytesOf(std::string_view s) {
  return kit::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The hit of a match at character i, n characters long, in string s.
IndicatorHit makeHit(size_t category, const StringItem& s, int64_t i, int64_t n) {
  const int64_t width = s.Encoding == "ascii" ? 1 : 2;
  IndicatorHit h;
  h.Category = kNames[category];
  h.Offset = s.Offset + width * i;
  h.Length = width * n;
  h.Value = s.Value.substr(static_cast<size_t>(i), static_cast<size_t>(n));
  return h;
}

}  // namespace

std::span<const std::string_view, kIndicatorCategories> IndicatorCategoryNames() { return kNames; }
std::span<const std::string_view, kIndicatorCategories> IndicatorPatterns() { return kPatterns; }

namespace detail {

IndicatorReport MatchIndicatorsPerString(const std::vector<StringItem>& strings) {
  IndicatorReport out;
  const auto& res = compiled();
  for (size_t c = 0; c < kIndicatorCategories; ++c) {
    for (const StringItem& s : strings) {
      for (const regex::Span& m : res[c].FindAll(bytesOf(s.Value))) {
        out.ByCategory[c].push_back(makeHit(c, s, m.begin, m.size()));
      }
    }
  }
  out.TotalStrings = static_cast<int64_t>(strings.size());
  return out;
}

kit::Result<IndicatorReport> MatchIndicators(const Context& ctx, const std::vector<StringItem>& strings) {
  IndicatorReport out;
  const auto& res = compiled();
  std::string text;
  std::vector<int64_t> starts;  // position of each batch string in text
  uint64_t hits = 0;            // the length of "all"
  size_t next = 0;
  while (next < strings.size()) {
    if (auto e = ctx.Err(); !e) return kit::Fail(e.error());
    const size_t first = next;
    text.clear();
    starts.clear();
    while (next < strings.size() && (next == first || text.size() + strings[next].Value.size() < kBatchBytes)) {
      if (next != first) text.push_back('\n');
      starts.push_back(static_cast<int64_t>(text.size()));
      text.append(strings[next].Value);
      ++next;
    }
    for (size_t c = 0; c < kIndicatorCategories; ++c) {
      if (auto e = ctx.Err(); !e) return kit::Fail(e.error());
      for (const regex::Span& m : res[c].FindAll(bytesOf(text))) {
        // The string holding the match: the last one starting at or before it.
        const auto at = std::upper_bound(starts.begin(), starts.end(), m.begin) - 1;
        const StringItem& s = strings[first + static_cast<size_t>(at - starts.begin())];
        if (!kit::ListHasRoom(hits++)) return kit::Fail(kit::TooManyItems());
        out.ByCategory[c].push_back(makeHit(c, s, m.begin - *at, m.size()));
      }
    }
  }
  out.TotalStrings = static_cast<int64_t>(strings.size());
  return out;
}

}  // namespace detail

kit::Result<IndicatorReport> ExtractIOCsContext(const Context& ctx, const document::Document& doc,
                                                int64_t start, int64_t length, int64_t min) {
  // A negative length already reaches to the end in the extraction.
  if (min <= 0) min = kDefaultIndicatorMin;
  auto strings = ExtractStringsContext(ctx, doc, start, length, min, {"ascii", "utf16le", "utf16be"},
                                       kIndicatorStringCap);
  if (!strings) return kit::Fail(strings.error());
  return detail::MatchIndicators(ctx, *strings);
}

kit::Result<IndicatorReport> ExtractIOCs(const document::Document& doc, int64_t start, int64_t length,
                                         int64_t min) {
  return ExtractIOCsContext(Context::Background(), doc, start, length, min);
}

}  // namespace quillmora::analysis
