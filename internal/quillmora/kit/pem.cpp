#include "quillmora/kit/pem.h"

#include <array>
#include <cstring>

#include "quillmora/kit/text.h"

namespace quillmora::kit {

namespace {

constexpr size_t npos = std::string_view::npos;
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kBeginLine = "\n-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kEndLine = "\n-----END ";
constexpr std::string_view kDashes = "-----";

// First occurrence of needle in d at or after from, or npos.
size_t Find(std::string_view d, std::string_view needle, size_t from) {
  if (from >= d.size() || d.size() - from < needle.size()) return npos;
  const void* p = ::memmem(d.data() + from, d.size() - from, needle.data(), needle.size());
  return p == nullptr ? npos : static_cast<size_t>(static_cast<const char*>(p) - d.data());
}

bool At(std::string_view d, size_t pos, std::string_view text) {
  return pos <= d.size() && d.substr(pos).starts_with(text);
}

// One line from pos: its content ends at `end` (a carriage return just
// before the line feed and then trailing blanks and tabs cut off) and the
// next line starts at `next` (after the line feed, or the end of d).
struct Line {
  size_t end;
  size_t next;
};

Line GetLine(std::string_view d, size_t pos) {
  if (pos >= d.size()) return {d.size(), d.size()};
  const void* nl = std::memchr(d.data() + pos, '\n', d.size() - pos);
  size_t end = d.size();
  size_t next = d.size();
  if (nl != nullptr) {
    end = static_cast<size_t>(static_cast<const char*>(nl) - d.data());
    next = end + 1;
    if (end > pos && d[end - 1] == '\r') --end;
  }
  while (end > pos && (d[end - 1] == ' ' || d[end - 1] == '\t')) --end;
  return {end, next};
}

// Bytes a body may hold: the Base64 alphabet, padding and the white space
// the decoder skips. Anything else rules the candidate out before any copy.
constexpr std::array<bool, 256> MakeBodyTable() {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
  for (char c : {'+', '/', '=', ' ', '\t', '\r', '\n'}) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kBodyByte = MakeBodyTable();

bool IsBase64Symbol(char c) {
  const auto u = static_cast<unsigned char>(c);
  return kBodyByte[u] && c != '=' && c != ' ' && c != '\t' && c != '\r' && c != '\n';
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where an armor body ends once its final checksum line ("=" and four
// Base64 characters) is left out; `end` when there is no such line.
size_t WithoutArmorChecksum(std::string_view d, size_t start, size_t end) {
  size_t le = end;
  while (le > start && IsBlank(d[le - 1])) --le;
  size_t ls = le;
  while (ls > start && d[ls - 1] != '\n') --ls;
  size_t cs = ls;
  while (cs < le && (d[cs] == ' ' || d[cs] == '\t')) ++cs;
  if (le - cs != 5 || d[cs] != '=') return end;
  for (size_t i = cs + 1; i < le; ++i) {
    if (!IsBase64Symbol(d[i])) return end;
  }
  return ls;
}

}  // namespace

size_t PemReader::nextEnd(size_t from) {
  // Searches start at positions that only grow, so the last answer holds
  // for every later start up to it.
  if (end_known_ && from >= end_query_ && (end_found_ == npos || from <= end_found_)) return end_found_;
  end_query_ = from;
  end_found_ = Find(d_, kEndLine, from);
  end_known_ = true;
  return end_found_;
}

size_t PemReader::endLineTrimmed(size_t trailer) {
  // Every candidate that reaches the same END line asks about the same
  // trailer position.
  if (!trailer_known_ || trailer_at_ != trailer) {
    trailer_at_ = trailer;
    trailer_trimmed_ = GetLine(d_, trailer).end;
    trailer_known_ = true;
  }
  return trailer_trimmed_;
}

std::optional<PemBlock> PemReader::Next() {
  const std::string_view d = d_;
  size_t r = pos_;
  auto none = [&]() -> std::optional<PemBlock> {
    pos_ = d.size();
    return std::nullopt;
  };
  for (;;) {
    size_t begin;
    if (At(d, r, kBegin)) {
      begin = r;
    } else {
      const size_t f = Find(d, kBeginLine, r);
      if (f == npos) return none();
      begin = f + 1;
    }
    const size_t type_start = begin + kBegin.size();
    const Line type_line = GetLine(d, type_start);
    r = type_line.next;
    std::string_view type = d.substr(type_start, type_line.end - type_start);
    if (!type.ends_with(kDashes)) continue;
    type.remove_suffix(kDashes.size());

    bool headers = false;
    for (;;) {
      if (r >= d.size()) return none();
      const Line l = GetLine(d, r);
      if (std::memchr(d.data() + r, ':', l.end - r) == nullptr) break;
      headers = true;
      r = l.next;
    }

    size_t end_at;   // where the body stops
    size_t trailer;  // the type after "-----END "
    if (!headers && At(d, r, kEnd)) {
      end_at = r;
      trailer = r + kEnd.size();
    } else {
      end_at = nextEnd(r);
      // No END line after here: no later candidate can close either.
      if (end_at == npos) return none();
      trailer = end_at + kEndLine.size();
    }
    const size_t trailer_len = type.size() + kDashes.size();
    if (d.size() - trailer < trailer_len || d.compare(trailer, type.size(), type) != 0 ||
        d.compare(trailer + type.size(), kDashes.size(), kDashes) != 0) {
      continue;
    }
    if (trailer + trailer_len < endLineTrimmed(trailer)) continue;

    // The body: every byte must be one Base64 can hold. The scan stops at
    // the first that is not, which is at the latest the next BEGIN line.
    size_t body_end = end_at;
    bool clean = true;
    for (size_t i = r; i < body_end; ++i) {
      if (!kBodyByte[static_cast<unsigned char>(d[i])]) {
        clean = false;
        break;
      }
    }
    if (!clean) continue;
    if (type.starts_with("PGP ")) body_end = WithoutArmorChecksum(d, r, body_end);
    std::string symbols;
    symbols.reserve(body_end - r);
    for (size_t i = r; i < body_end; ++i) {
      if (d[i] != ' ' && d[i] != '\t') symbols.push_back(d[i]);
    }
    auto data = Base64Decode(symbols);
    if (!data) continue;

    PemBlock block;
    block.Type = std::string(type);
    block.Data = std::move(*data);
    block.Begin = begin;
    // The END line and its line feed belong to the block.
    block.End = GetLine(d, end_at + kEnd.size()).next;
    pos_ = block.End;
    return block;
  }
}

}  // namespace quillmora::kit
