#include "quillmora/kit/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string.h>
#include <system_error>

namespace quillmora::kit {

namespace unicode_tables {
struct CodeRange {
  char32_t lo;
  char32_t hi;
};
struct CaseRun {
  char32_t lo;
  char32_t hi;
  uint8_t stride;
  int32_t delta;
};
#include "quillmora/kit/unicode_tables.inc"
}  // namespace unicode_tables

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char32_t kReplacement = 0xFFFD;

template <size_t N>
bool InRanges(const unicode_tables::CodeRange (&table)[N], char32_t c) {
  // First range whose upper end is >= c.
  const auto* it = std::lower_bound(std::begin(table), std::end(table), c,
                                    [](const unicode_tables::CodeRange& r, char32_t v) { return r.hi < v; });
  return it != std::end(table) && it->lo <= c;
}

template <size_t N>
char32_t MapRuns(const unicode_tables::CaseRun (&table)[N], char32_t c) {
  const auto* it = std::lower_bound(std::begin(table), std::end(table), c,
                                    [](const unicode_tables::CaseRun& r, char32_t v) { return r.hi < v; });
  if (it == std::end(table) || it->lo > c) return c;
  if ((c - it->lo) % it->stride != 0) return c;
  return static_cast<char32_t>(static_cast<int64_t>(c) + it->delta);
}

bool IsPrintRune(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  return InRanges(unicode_tables::kGraphicRanges, c);
}

bool ValidRune(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) out += kLowerHex[(v >> s) & 0xF];
}

// One code point of a quoted text or rune literal, as strconv-style quoting
// writes it.
void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrintRune(r)) {
    AppendUTF8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (!ValidRune(r)) {
    out += "\\ufffd";
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// Shortest round-trip digits of a finite real: the significant digits
// (no leading or trailing zeros, "0" for zero) and the decimal exponent of
// the first digit.
struct Digits {
  bool negative = false;
  std::string digits;
  int exp = 0;  // value = d.ddd x 10^exp
};

Digits ShortestDigits(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  Digits out;
  if (!s.empty() && s[0] == '-') {
    out.negative = true;
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  for (char c : mant) {
    if (c != '.') out.digits += c;
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  std::string_view ex = s.substr(e + 1);
  bool neg = false;
  if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
    neg = ex[0] == '-';
    ex.remove_prefix(1);
  }
  int v = 0;
  for (char c : ex) v = v * 10 + (c - '0');
  out.exp = neg ? -v : v;
  return out;
}

std::string LayoutPlain(const Digits& d) {
  std::string out;
  if (d.negative) out += '-';
  int nd = static_cast<int>(d.digits.size());
  int dp = d.exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += d.digits;
  } else if (dp >= nd) {
    out += d.digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(dp));
    out += '.';
    out.append(d.digits, static_cast<size_t>(dp));
  }
  return out;
}

std::string LayoutExp(const Digits& d, int min_exp_digits) {
  std::string out;
  if (d.negative) out += '-';
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += d.exp < 0 ? '-' : '+';
  std::string ex = std::to_string(d.exp < 0 ? -d.exp : d.exp);
  if (static_cast<int>(ex.size()) < min_exp_digits) out.append(static_cast<size_t>(min_exp_digits) - ex.size(), '0');
  out += ex;
  return out;
}

// "U+007A 'z'": the form in which the hex decoder names a bad byte (the
// character itself only when it is printable).
std::string InvalidHexByte(unsigned char c) {
  std::string out = "encoding/hex: invalid byte: U+";
  out += kUpperHex[(c >> 12) & 0xF];
  out += kUpperHex[(c >> 8) & 0xF];
  out += kUpperHex[(c >> 4) & 0xF];
  out += kUpperHex[c & 0xF];
  if (IsPrintRune(c)) {
    out += " '";
    AppendUTF8(out, c);
    out += '\'';
  }
  return out;
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<uint8_t, 256> DecodeMap(const char* alphabet) {
  std::array<uint8_t, 256> m;
  m.fill(0xFF);
  for (int i = 0; i < 64; i++) m[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}

const std::array<uint8_t, 256>& Base64Map(Base64Alphabet a) {
  static const std::array<uint8_t, 256> kStd = DecodeMap(kStdAlphabet);
  static const std::array<uint8_t, 256> kURL = DecodeMap(kURLAlphabet);
  return a == Base64Alphabet::URL ? kURL : kStd;
}

std::unexpected<Error> Base64Corrupt(size_t at) {
  return Fail("illegal base64 data at input byte " + std::to_string(at));
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  char l = Lower(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

// Underscores stand only between digits, or between a base prefix and a
// digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned magnitude in a base; underscores skipped when allowed (and then
// checked by the caller).
std::optional<uint64_t> ParseMagnitude(std::string_view s, int base, bool allow_underscore, bool* saw_underscore) {
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_' && allow_underscore) {
      *saw_underscore = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return std::nullopt;
    uint64_t next;
    if (__builtin_mul_overflow(n, static_cast<uint64_t>(base), &next)) return std::nullopt;
    if (__builtin_add_overflow(next, static_cast<uint64_t>(d), &next)) return std::nullopt;
    n = next;
  }
  return n;
}

std::optional<int64_t> ApplySign(uint64_t mag, bool neg) {
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (mag > kMaxPos + 1) return std::nullopt;
    if (mag == kMaxPos + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(mag);
  }
  if (mag > kMaxPos) return std::nullopt;
  return static_cast<int64_t>(mag);
}

bool EqualIgnoreCaseASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// ---- Formatting ----

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (r.cp == kReplacement && r.len == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, r.cp, '"');
    }
    i += static_cast<size_t>(r.len);
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  if (!ValidRune(r)) r = kReplacement;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'');
  out += '\'';
  return out;
}

std::string FormatRealV(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  Digits dg = ShortestDigits(d);
  if (dg.digits == "0") return dg.negative ? "-0" : "0";
  if (dg.exp < -4 || dg.exp >= 6) return LayoutExp(dg, 2);
  return LayoutPlain(dg);
}

std::string FormatRealJSON(double d) {
  if (!std::isfinite(d)) return FormatRealV(d);
  Digits dg = ShortestDigits(d);
  if (dg.digits == "0") return dg.negative ? "-0" : "0";
  double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) return LayoutExp(dg, 1);
  return LayoutPlain(dg);
}

std::string FormatHexUint(uint64_t v, bool alt) {
  char buf[18];
  return std::string(FormatHexUintInto(buf, v, alt));
}

std::string_view FormatHexUintInto(char (&buf)[18], uint64_t v, bool alt) {
  size_t n = sizeof buf;
  do {
    buf[--n] = kLowerHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  if (alt) {
    buf[--n] = 'x';
    buf[--n] = '0';
  }
  return std::string_view(buf + n, sizeof buf - n);
}

std::string FormatHexInt(int64_t v, bool alt) {
  if (v >= 0) return FormatHexUint(static_cast<uint64_t>(v), alt);
  // The magnitude of INT64_MIN only fits unsigned.
  return "-" + FormatHexUint(uint64_t{0} - static_cast<uint64_t>(v), alt);
}

namespace {

// An integer given as its sign and magnitude, so that every signed value
// (INT64_MIN too) and every unsigned one share one writer.
std::string FormatSignMagnitude(bool negative, uint64_t u, const IntConversion& c) {
  std::string body;
  if (c.verb == 'c') {
    // The code point, or U+FFFD when the value is none.
    const char32_t r = !negative && u <= 0x10FFFF && (u < 0xD800 || u > 0xDFFF) ? static_cast<char32_t>(u) : 0xFFFD;
    AppendUTF8(body, r);
  } else {
    const unsigned base = c.verb == 'd' ? 10 : c.verb == 'o' ? 8 : c.verb == 'b' ? 2 : 16;
    const char* digits = c.verb == 'X' ? kUpperHex : kLowerHex;
    int prec = 0;
    if (c.precision >= 0) {
      prec = c.precision;
      if (prec == 0 && u == 0) return std::string(static_cast<size_t>(std::max(c.width, 0)), ' ');
    } else if (c.zero && !c.minus && c.width > 0) {
      prec = c.width;
      if (negative || c.plus || c.space) --prec;
    }
    char buf[72];
    size_t n = 0;
    do {
      buf[n++] = digits[u % base];
      u /= base;
    } while (u != 0);
    std::string num;
    if (prec > static_cast<int>(n)) num.assign(static_cast<size_t>(prec) - n, '0');
    while (n > 0) num += buf[--n];
    if (c.alt) {
      if (base == 16) {
        num.insert(0, c.verb == 'X' ? "0X" : "0x");
      } else if (base == 2) {
        num.insert(0, "0b");
      } else if (base == 8 && num[0] != '0') {
        num.insert(0, "0");
      }
    }
    if (negative) {
      body = "-";
    } else if (c.plus) {
      body = "+";
    } else if (c.space) {
      body = " ";
    }
    body += num;
  }
  // Blanks up to the width, counted in code points.
  size_t runes = 0;
  for (const char ch : body) runes += (static_cast<uint8_t>(ch) & 0xC0) != 0x80 ? 1 : 0;
  if (c.width > 0 && runes < static_cast<size_t>(c.width)) {
    const std::string pad(static_cast<size_t>(c.width) - runes, ' ');
    body = c.minus ? body + pad : pad + body;
  }
  return body;
}

}  // namespace

std::string FormatIntConversion(int64_t v, const IntConversion& c) {
  const bool negative = v < 0;
  // The magnitude of INT64_MIN only fits unsigned.
  const uint64_t u = negative ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  return FormatSignMagnitude(negative, u, c);
}

std::string FormatUintConversion(uint64_t v, const IntConversion& c) { return FormatSignMagnitude(false, v, c); }

namespace {

template <class Int, class Format>
std::string FormatFromText(std::string_view conversion, Int v, Format format) {
  std::string_view spec = conversion;
  if (!spec.empty() && spec[0] == '%') spec.remove_prefix(1);
  IntConversion c;
  if (ParseIntConversion(spec, &c) != spec.size() || spec.empty()) return "%!(" + std::string(conversion) + ")";
  return format(v, c);
}

}  // namespace

std::string FormatInt(std::string_view conversion, int64_t v) {
  return FormatFromText(conversion, v, FormatIntConversion);
}

std::string FormatUint(std::string_view conversion, uint64_t v) {
  return FormatFromText(conversion, v, FormatUintConversion);
}

std::string SpacedHex(ByteView b) {
  std::string out;
  if (b.empty()) return out;
  out.reserve(b.size() * 3 - 1);
  for (size_t i = 0; i < b.size(); i++) {
    if (i) out += ' ';
    out += kLowerHex[b[i] >> 4];
    out += kLowerHex[b[i] & 0xF];
  }
  return out;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string out;
  if (n < 0) {
    va_end(ap2);
    return out;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

// ---- Unicode white space, case ----

bool IsUnicodeSpace(char32_t c) {
  if (c < 0x100) {
    return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0;
  }
  return InRanges(unicode_tables::kSpaceRanges, c);
}

bool IsPrintable(char32_t c) { return IsPrintRune(c); }

char32_t SimpleLower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return MapRuns(unicode_tables::kLowerRuns, c);
}

char32_t SimpleFold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return MapRuns(unicode_tables::kFoldRuns, c);
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    if (!IsUnicodeSpace(r.cp)) break;
    start += static_cast<size_t>(r.len);
  }
  // From the end, rune by rune: a rune ends the text when its first byte is
  // the nearest byte before the end that is not a continuation byte and it
  // decodes to exactly the bytes up to the end. Such a byte always begins a
  // rune of the forward reading too (a sequence takes only continuation
  // bytes after its first), so the runes stripped are those the forward
  // reading ends with, without reading the whole text.
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  size_t end = s.size();
  while (end > start) {
    size_t p = end - 1;
    while (p > start && end - p < 4 && continuation(s[p])) --p;
    const Rune r = DecodeRune(s.substr(0, end), p);
    if (p + static_cast<size_t>(r.len) != end || !IsUnicodeSpace(r.cp)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

std::vector<std::string_view> FieldsUpTo(std::string_view s, size_t max, size_t& count) {
  std::vector<std::string_view> out;
  count = 0;
  auto take = [&](std::string_view f) {
    if (count++ < max) out.push_back(f);
  };
  size_t field_start = 0;
  bool in_field = false;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    bool space = IsUnicodeSpace(r.cp);
    if (space && in_field) {
      take(s.substr(field_start, i - field_start));
      in_field = false;
    } else if (!space && !in_field) {
      field_start = i;
      in_field = true;
    }
    i += static_cast<size_t>(r.len);
  }
  if (in_field) take(s.substr(field_start));
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  size_t count = 0;
  return FieldsUpTo(s, SIZE_MAX, count);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      i++;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.cp == kReplacement && r.len == 1) {
      out += s[i];
    } else {
      AppendUTF8(out, SimpleLower(r.cp));
    }
    i += static_cast<size_t>(r.len);
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = DecodeRune(a, i);
    Rune rb = DecodeRune(b, j);
    i += static_cast<size_t>(ra.len);
    j += static_cast<size_t>(rb.len);
    if (ra.cp == rb.cp) continue;
    if (SimpleFold(ra.cp) != SimpleFold(rb.cp)) return false;
  }
  return i == a.size() && j == b.size();
}

// ---- UTF-8 ----

Rune DecodeRune(std::string_view s, size_t i) {
  if (i >= s.size()) return {kReplacement, 1};
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = at(i);
  if (b0 < 0x80) return {b0, 1};
  size_t left = s.size() - i;
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && cont(at(i + 1))) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (at(i + 1) & 0x3F)), 2};
    return {kReplacement, 1};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return {kReplacement, 1};
    unsigned char b1 = at(i + 1), b2 = at(i + 2);
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(b2)) return {kReplacement, 1};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return {kReplacement, 1};
    unsigned char b1 = at(i + 1), b2 = at(i + 2), b3 = at(i + 3);
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !cont(b2) || !cont(b3)) return {kReplacement, 1};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | ((b2 & 0x3F) << 6) | (b3 & 0x3F)),
            4};
  }
  return {kReplacement, 1};
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.len == 1) return false;
    i += static_cast<size_t>(r.len);
  }
  return true;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (!ValidRune(cp)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// ---- Hex and Base64 ----

std::string HexEncode(ByteView b) {
  std::string out(b.size() * 2, '\0');
  char* d = out.data();
  for (uint8_t c : b) {
    *d++ = kLowerHex[c >> 4];
    *d++ = kLowerHex[c & 0xF];
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view s) {
  Bytes out;
  out.reserve(s.size() / 2);
  size_t j = 1;
  for (; j < s.size(); j += 2) {
    unsigned char p = static_cast<unsigned char>(s[j - 1]);
    unsigned char q = static_cast<unsigned char>(s[j]);
    int a = HexDigitValue(p), b = HexDigitValue(q);
    if (a < 0) return Fail(InvalidHexByte(p));
    if (b < 0) return Fail(InvalidHexByte(q));
    out.push_back(static_cast<uint8_t>((a << 4) | b));
  }
  if (s.size() % 2 == 1) {
    // A bad last digit is named before the odd length.
    unsigned char last = static_cast<unsigned char>(s[s.size() - 1]);
    if (HexDigitValue(last) < 0) return Fail(InvalidHexByte(last));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

std::string Base64Encode(ByteView b, Base64Alphabet a, bool pad) {
  const char* alpha = a == Base64Alphabet::URL ? kURLAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = b.size() - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t{b[i]} << 16;
  if (rest == 2) v |= uint32_t{b[i + 1]} << 8;
  out += alpha[(v >> 18) & 63];
  out += alpha[(v >> 12) & 63];
  if (rest == 2) {
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  } else if (pad) {
    out += "==";
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view s, Base64Alphabet a, bool pad) {
  const auto& map = Base64Map(a);
  Bytes out;
  out.reserve(s.size() / 4 * 3 + 3);
  size_t si = 0;
  auto is_nl = [](char c) { return c == '\n' || c == '\r'; };
  while (true) {
    // One quantum of up to four symbols.
    uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool done = false;
    int j = 0;
    for (; j < 4; j++) {
      if (si == s.size()) {
        if (j == 0) return out;
        if (j == 1 || pad) return Base64Corrupt(si - static_cast<size_t>(j));
        dlen = j;
        done = true;
        break;
      }
      unsigned char in = static_cast<unsigned char>(s[si]);
      si++;
      uint8_t v = map[in];
      if (v != 0xFF) {
        dbuf[j] = v;
        continue;
      }
      if (is_nl(static_cast<char>(in))) {
        j--;
        continue;
      }
      if (!pad || in != '=') return Base64Corrupt(si - 1);
      // Padding: only after two or three symbols, and it ends the input.
      if (j == 0 || j == 1) return Base64Corrupt(si - 1);
      if (j == 2) {
        while (si < s.size() && is_nl(s[si])) si++;
        if (si == s.size()) return Base64Corrupt(s.size());
        if (s[si] != '=') return Base64Corrupt(si - 1);
        si++;
      }
      while (si < s.size() && is_nl(s[si])) si++;
      if (si < s.size()) return Base64Corrupt(si);
      dlen = j;
      done = true;
      break;
    }
    uint32_t val = (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) | (uint32_t{dbuf[2]} << 6) | dbuf[3];
    if (dlen >= 2) out.push_back(static_cast<uint8_t>(val >> 16));
    if (dlen >= 3) out.push_back(static_cast<uint8_t>(val >> 8));
    if (dlen >= 4) out.push_back(static_cast<uint8_t>(val));
    if (done) return out;
  }
}

// ---- Numbers and booleans ----

std::optional<int64_t> ParseIntPrefixed(std::string_view s) {
  std::string_view s0 = s;
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
      if (s.empty()) return 0;  // a lone "0"
    }
  }
  bool underscores = false;
  auto mag = ParseMagnitude(s, base, true, &underscores);
  if (!mag) return std::nullopt;
  if (underscores && !UnderscoresOK(s0)) return std::nullopt;
  return ApplySign(*mag, neg);
}

std::optional<int64_t> ParseIntBase(std::string_view s, int base) {
  if (base < 2 || base > 36 || s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  bool unused = false;
  auto mag = ParseMagnitude(s, base, false, &unused);
  if (!mag) return std::nullopt;
  return ApplySign(*mag, neg);
}

std::optional<uint64_t> ParseUintBase(std::string_view s, int base) {
  if (base < 2 || base > 36) return std::nullopt;
  bool unused = false;
  return ParseMagnitude(s, base, false, &unused);
}

std::optional<double> ParseReal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // Infinities (with a sign) and NaN (without one).
  if (EqualIgnoreCaseASCII(body, "inf") || EqualIgnoreCaseASCII(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (body.size() == s.size() && EqualIgnoreCaseASCII(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  bool hex = body.size() >= 2 && body[0] == '0' && Lower(body[1]) == 'x';
  std::string_view digits_part = hex ? body.substr(2) : body;
  // Check the syntax and collect the number without underscores.
  std::string clean;
  clean.reserve(digits_part.size());
  bool saw_digits = false, saw_dot = false, saw_exp = false, underscores = false;
  // Decimal exponent (or binary exponent for hex) of the leading digit,
  // used to tell overflow from underflow.
  bool saw_nonzero = false;
  int64_t int_digits = 0;
  int64_t frac_zeros = 0;
  size_t i = 0;
  for (; i < digits_part.size(); i++) {
    char c = digits_part[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) return std::nullopt;
      saw_dot = true;
      clean += c;
      continue;
    }
    bool digit = (c >= '0' && c <= '9') || (hex && HexDigitValue(static_cast<unsigned char>(c)) >= 0);
    if (!digit) break;
    saw_digits = true;
    clean += c;
    if (!saw_nonzero && c != '0') saw_nonzero = true;
    if (!saw_dot) {
      if (saw_nonzero) int_digits++;
    } else if (!saw_nonzero) {
      frac_zeros++;
    }
  }
  if (!saw_digits) return std::nullopt;
  int64_t exp_value = 0;
  if (i < digits_part.size()) {
    char e = Lower(digits_part[i]);
    if (e != (hex ? 'p' : 'e')) return std::nullopt;
    saw_exp = true;
    clean += e;
    i++;
    if (i < digits_part.size() && (digits_part[i] == '+' || digits_part[i] == '-')) {
      clean += digits_part[i];
      i++;
    }
    bool exp_neg = !clean.empty() && clean.back() == '-';
    bool exp_digits = false;
    for (; i < digits_part.size(); i++) {
      char c = digits_part[i];
      if (c == '_') {
        underscores = true;
        continue;
      }
      if (c < '0' || c > '9') return std::nullopt;
      exp_digits = true;
      clean += c;
      if (exp_value < 1000000000) exp_value = exp_value * 10 + (c - '0');
    }
    if (!exp_digits) return std::nullopt;
    if (exp_neg) exp_value = -exp_value;
  }
  if (hex && !saw_exp) return std::nullopt;
  if (underscores && (!hex || !UnderscoresOK(body))) return std::nullopt;

  double out = 0;
  auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  auto res = std::from_chars(clean.data(), clean.data() + clean.size(), out, fmt);
  if (res.ptr != clean.data() + clean.size()) {
    if (res.ec != std::errc::result_out_of_range) return std::nullopt;
  }
  if (res.ec == std::errc::result_out_of_range) {
    // Too large does not parse; too small rounds to zero.
    int64_t scale = hex ? 4 : 1;
    int64_t lead = saw_nonzero ? (int_digits > 0 ? int_digits * scale : -frac_zeros * scale) : 0;
    if (lead + exp_value > 0) return std::nullopt;
    out = 0;
  } else if (res.ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -out : out;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

int64_t TruncReal(double d) {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// ---- Paths ----

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Extension(std::string_view path) {
  for (size_t i = path.size(); i > 0; i--) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

// ---- Operating-system errors ----

std::string ErrnoText(int errnum) {
  const char* desc = strerrordesc_np(errnum);
  std::string out;
  if (desc != nullptr) {
    out = desc;
  } else {
    out = "errno " + std::to_string(errnum);
  }
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') {
    // Keep acronyms such as "RPC struct is bad" as they are.
    if (out.size() < 2 || !(out[1] >= 'A' && out[1] <= 'Z')) out[0] = static_cast<char>(out[0] + 32);
  }
  return out;
}

Error OsError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += ErrnoText(errnum);
  return Error(std::move(msg));
}

}  // namespace quillmora::kit
