/*
 * Turns script text into steps, steps into checked edits, and edits into calls on a document.
 * Parse only splits words; a bad operation or number surfaces later, when planEdits sends the
 * steps through readStep and the word readers. Plan and Apply both start from planEdits, so they
 * refuse the same scripts for a document of the same size. Plan keeps just the records, while
 * Apply also uses the decoded bytes.
 */
#include "quillmora/patch/script.h"

#include <optional>

#include "quillmora/kit/text.h"

namespace quillmora::patch {

using kit::Fail;

namespace {

bool allHexDigits(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool hasHexPrefix(std::string_view s) { return s.starts_with("0x") || s.starts_with("0X"); }

// A step with its words read: what Plan checks and Apply performs.
struct Edit {
  PlanRecord rec;
  Bytes bytes;  // set: the bytes; xor: the key
};

std::unexpected<kit::Error> lineError(int line, std::string_view what) {
  return Fail("line " + std::to_string(line) + ": " + std::string(what));
}

// Compares n with size - start because start + n could overflow; start <= size is tested first so
// that the difference is not negative. With size 100, start 100 and length 0 pass, start 101 and
// length 0 do not.
bool validRange(int64_t start, int64_t n, int64_t size) {
  return start >= 0 && start <= size && n >= 0 && n <= size - start;
}

// Reads a step's words and checks its ranges against size.
Result<Edit> readStep(const Step& s, int64_t size) {
  const auto& a = s.Args;
  const int line = s.Line;
  Edit e;
  e.rec.Op = s.Op;
  e.rec.Line = line;
  // The caller must have checked the argument count, as a[i] is not. A negative number reads here
  // and is refused later by validRange.
  auto num = [&](size_t i) -> Result<int64_t> {
    auto v = parseOffset(a[i]);
    if (!v) return lineError(line, v.error().message());
    return *v;
  };
  if (s.Op == "set") {
    if (a.size() < 2) return lineError(line, "set needs OFFSET and HEX");
    auto off = num(0);
    if (!off) return Fail(off.error());
    auto bytes = parseHexRest(std::span<const std::string>(a).subspan(1));
    if (!bytes) return lineError(line, bytes.error().message());
    e.rec.Offset = *off;
    // Counted before the move below empties bytes. A lone comma decodes to nothing and makes a
    // valid edit of length 0.
    e.rec.Length = static_cast<int64_t>(bytes->size());
    e.bytes = std::move(*bytes);
    if (!validRange(e.rec.Offset, e.rec.Length, size)) return lineError(line, "out of range");
    return e;
  }
  if (s.Op == "fill" || s.Op == "xor") {
    const bool fill = s.Op == "fill";
    if (a.size() != 3) return lineError(line, fill ? "fill needs START LEN BYTE" : "xor needs START LEN KEY");
    auto start = num(0);
    if (!start) return Fail(start.error());
    auto len = num(1);
    if (!len) return Fail(len.error());
    e.rec.Offset = *start;
    e.rec.Length = *len;
    if (fill) {
      auto b = parseHexByte(a[2]);
      if (!b) return lineError(line, b.error().message());
      e.rec.Byte = *b;
    } else {
      auto key = parseKey(a[2]);
      if (!key) return lineError(line, key.error().message());
      // An empty key would fail only halfway through Apply.
      if (key->empty()) return lineError(line, "empty key");
      e.rec.KeyLen = static_cast<int64_t>(key->size());
      e.bytes = std::move(*key);
    }
    // Ranges come last, so an unreadable byte or key is reported ahead of a bad range.
    if (!validRange(e.rec.Offset, e.rec.Length, size)) return lineError(line, "out of range");
    return e;
  }
  if (s.Op == "copy") {
    if (a.size() != 3) return lineError(line, "copy needs SRC LEN DST");
    auto src = num(0);
    if (!src) return Fail(src.error());
    auto len = num(1);
    if (!len) return Fail(len.error());
    auto dst = num(2);
    if (!dst) return Fail(dst.error());
    e.rec.Src = *src;
    e.rec.Length = *len;
    e.rec.Dst = *dst;
    if (!validRange(*src, *len, size) || !validRange(*dst, *len, size)) {
      return lineError(line, "out of range");
    }
    return e;
  }
  return lineError(line, "unknown op " + kit::Quote(s.Op));
}

// Reads and checks every step; the first failure ends it.
Result<std::vector<Edit>> planEdits(const document::Document& doc, const std::vector<Step>& steps) {
  const int64_t size = doc.Size();
  std::vector<Edit> edits;
  int64_t changed = 0;
  for (const Step& s : steps) {
    auto e = readStep(s, size);
    if (!e) return Fail(e.error());
    // Lengths are summed, so a byte touched by two steps counts twice. Reaching the cap exactly is
    // allowed: two steps of 8388608 pass, and one more byte fails.
    changed = kit::SatAdd(changed, e->rec.Length);
    if (changed > kMaxChangedBytes) {
      return lineError(s.Line, "script would change more than " + std::to_string(kMaxChangedBytes) + " bytes");
    }
    edits.push_back(std::move(*e));
  }
  return edits;
}

}  // namespace

Result<int64_t> parseOffset(std::string_view word) {
  std::string_view s = word;
  std::string sign;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s.substr(0, 1);
    s.remove_prefix(1);
  }
  int base = 10;
  if (hasHexPrefix(s)) {
    base = 16;
    s.remove_prefix(2);
  }
  // The sign goes before the prefix only: "0x-10" does not read.
  std::optional<int64_t> v;
  // The sign is joined back on before parsing so that the lowest value fits: "-0x8000000000000000"
  // is read as "-8000000000000000" in base 16, whose magnitude alone would be too large. A second
  // sign or a lack of digits leaves v empty.
  if (!s.empty() && s[0] != '+' && s[0] != '-') v = kit::ParseIntBase(sign + std::string(s), base);
  if (v) return *v;
  // Only picks the message: "0x10000000000000000" has good digits and is out of range, "1_0" is no
  // number at all.
  const bool digits = !s.empty() && (base == 16 ? allHexDigits(s) : s.find_first_not_of("0123456789") == std::string_view::npos);
  if (digits) return Fail("number out of range: " + kit::Quote(word));
  return Fail("invalid number: " + kit::Quote(word));
}

// Joins the words first, so a byte may straddle two of them: "d ead" becomes "dead", two bytes.
// Only the total digit count has to be even.
Result<Bytes> parseHexRest(std::span<const std::string> words) {
  std::string digits;
  for (const auto& w : words) {
    for (char c : w) {
      if (c != ' ' && c != ',') digits.push_back(c);
    }
  }
  return kit::HexDecode(digits);
}

// Tries prefixed hex, then an even count of hex digits, then decimal. So "10" is 16, "100" is 100
// and "7" is 7.
Result<uint8_t> parseHexByte(std::string_view word) {
  if (hasHexPrefix(word)) {
    const std::string_view digits = word.substr(2);
    if (digits.empty() || !allHexDigits(digits)) return Fail("not a byte");
    auto v = kit::ParseUintBase(digits, 16);
    if (!v || *v > 255) return Fail("not a byte");
    return static_cast<uint8_t>(*v);
  }
  // Once in this branch there is no falling back to decimal: "0010" is two bytes and fails instead
  // of reading as 10.
  if (!word.empty() && word.size() % 2 == 0 && allHexDigits(word)) {
    auto b = kit::HexDecode(word);
    if (!b || b->size() != 1) return Fail("expected one byte");
    return (*b)[0];
  }
  auto v = kit::ParseIntBase(word, 10);
  if (!v || *v < 0 || *v > 255) return Fail("not a byte");
  return static_cast<uint8_t>(*v);
}

Result<Bytes> parseKey(std::string_view word) {
  // The prefix is matched by case: "HEX:0102" is a text key of 8 bytes.
  if (word.starts_with("hex:")) return kit::HexDecode(word.substr(4));
  return kit::ToBytes(word);
}

Result<std::vector<Step>> Parse(std::string_view script) {
  std::vector<Step> steps;
  int line = 0;
  size_t pos = 0;
  for (;;) {
    const size_t nl = script.find('\n', pos);
    const std::string_view raw =
        script.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    ++line;
    const std::string_view text = kit::TrimSpace(raw);
    // Text that is not empty after trimming has at least one word, which words[0] relies on.
    if (!text.empty() && !text.starts_with("#") && !text.starts_with("//")) {
      const auto words = kit::Fields(text);
      Step s;
      s.Op = kit::ToLower(words[0]);
      for (size_t i = 1; i < words.size(); ++i) s.Args.emplace_back(words[i]);
      s.Line = line;
      s.Source = std::string(raw);
      steps.push_back(std::move(s));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return steps;
}

Result<std::vector<PlanRecord>> Plan(const document::Document& doc, const std::vector<Step>& steps) {
  auto edits = planEdits(doc, steps);
  if (!edits) return Fail(edits.error());
  std::vector<PlanRecord> out;
  out.reserve(edits->size());
  for (auto& e : *edits) out.push_back(std::move(e.rec));
  return out;
}

Status Apply(document::Document& doc, const std::vector<Step>& steps) {
  auto edits = planEdits(doc, steps);
  if (!edits) return Fail(edits.error());
  // Later steps see what earlier ones wrote: a copy after a fill takes the filled bytes.
  for (const Edit& e : *edits) {
    const PlanRecord& r = e.rec;
    Status st;
    if (r.Op == "set") {
      // One batched edit with the same per-byte history as one Set a byte.
      st = doc.SetRun(r.Offset, e.bytes);
    } else if (r.Op == "fill") {
      st = doc.Fill(r.Offset, r.Length, static_cast<uint8_t>(r.Byte));
    } else if (r.Op == "xor") {
      st = doc.XOR(r.Offset, r.Length, e.bytes);
    } else {
      // Only copy is left, as readStep refuses other operations.
      st = doc.Copy(r.Src, r.Length, r.Dst);
    }
    if (!st) return st;
  }
  return kit::Ok();
}

}  // namespace quillmora::patch
