/*
 * Reads a whole document into memory and builds its report in fixed steps, each using what the
 * earlier ones left. A scan for object headers comes first and does not rely on the
 * cross-references, which are walked next. The direct objects found by the scan are then searched
 * for object streams, whose contents join the same list before the risky features are looked for.
 * One budget of objects and dictionary text spans both listings, and one decoding budget spans the
 * cross-reference walk and the object streams, so what an earlier step spends is gone for the
 * later one.
 */
#include "quillmora/pdf/pdf.h"

#include <algorithm>
#include <map>
#include <utility>

#include "quillmora/analysis/context.h"
#include "quillmora/kit/text.h"
#include "quillmora/pdf/surface.h"
#include "quillmora/pdf/xref.h"

namespace quillmora::pdf {

namespace {

using regex::Span;

// Every occurrence of word, ascending. None of the keywords searched this way
// can overlap itself, so the list holds each occurrence once. Documents are
// at most kMaxDocumentBytes, so a position fits 32 bits.
using Positions = std::vector<uint32_t>;
static_assert(kMaxDocumentBytes <= UINT32_MAX);
Positions positionsOf(std::string_view data, std::string_view word) {
  Positions out;
  for (size_t p = data.find(word); p != std::string_view::npos; p = data.find(word, p + word.size()))
    out.push_back(static_cast<uint32_t>(p));
  return out;
}

// The first position in [from, to) of a sorted list, or npos.
size_t firstIn(const Positions& pos, size_t from, size_t to) {
  auto it = std::lower_bound(pos.begin(), pos.end(), from);
  return it != pos.end() && *it < to ? *it : std::string_view::npos;
}

// The last position p in [from, to - width] of a sorted list, or npos.
size_t lastIn(const Positions& pos, size_t from, size_t to, size_t width) {
  // Keeps to - width from wrapping below zero and rejects a range too short for the word: from 10,
  // to 18 and width 9 give 18 < 19, so npos.
  if (to < from + width) return std::string_view::npos;
  auto it = std::upper_bound(pos.begin(), pos.end(), to - width);
  if (it == pos.begin()) return std::string_view::npos;
  --it;
  return *it >= from ? *it : std::string_view::npos;
}

std::string_view groupText(std::string_view text, const Span& s) {
  if (!s.matched()) return {};
  return text.substr(static_cast<size_t>(s.begin), static_cast<size_t>(s.size()));
}

std::string firstGroup(const regex::Regex& re, std::string_view text) {
  auto m = re.FindGroups(kit::AsBytes(text));
  // No match gives an empty string, the same answer as a first group that took no part in the
  // match.
  if (m.size() < 2) return {};
  return std::string(groupText(text, m[1]));
}

// Reads o.Dict, so the dictionary must be in place before this is called.
void describe(Object& o) {
  const Patterns& P = SharedPatterns();
  o.Type = firstGroup(P.type, o.Dict);
  o.Subtype = firstGroup(P.subtype, o.Dict);
}

// Per-parse budget of objects and of dictionary text held in them.
struct Budget {
  int64_t objects = kMaxObjects;
  int64_t dictBytes = kMaxDictBytes;
  bool take(size_t dict) {
    if (objects <= 0 || static_cast<int64_t>(dict) > dictBytes) {
      // One refusal ends the budget for good: with 10 bytes left, a dictionary of 11 is refused,
      // and so is a later one of 1. Loops that test objects then stop as well.
      objects = 0;
      return false;
    }
    --objects;
    dictBytes -= static_cast<int64_t>(dict);
    return true;
  }
};

std::vector<Object> scanIndirectObjects(std::string_view data, Budget& budget) {
  // The keywords are located once, so each header below costs a few binary searches instead of a
  // fresh scan of the file.
  const Positions endobj = positionsOf(data, "endobj");
  const Positions stream = positionsOf(data, "stream");
  const Positions endstream = positionsOf(data, "endstream");
  std::vector<Object> out;
  const auto headers = FindObjectHeaders(data, kMaxObjects);
  size_t seen = 0;
  for (const auto& m : headers) {
    if (budget.objects <= 0) break;
    // Tested at every 4096th header. The partial list returned here is discarded by Parse, which
    // checks the context right after.
    if ((++seen & 0xFFF) == 0 && analysis::Context::Background().Cancelled()) break;
    const auto bodyStart = static_cast<size_t>(m[0].end);
    // The body runs to the first endobj after the header even when another header lies between, so
    // two headers can share one body and one stream.
    const size_t bodyEnd = firstIn(endobj, bodyStart, data.size());
    if (bodyEnd == std::string_view::npos) continue;
    Object o;
    o.Num = ParseDigitsSaturated(groupText(data, m[1]));
    o.Gen = ParseDigitsSaturated(groupText(data, m[2]));
    o.Offset = m[0].begin;
    std::string_view dict = data.substr(bodyStart, bodyEnd - bodyStart);
    const size_t kw = firstIn(stream, bodyStart, bodyEnd);
    if (kw != std::string_view::npos) {
      size_t s = kw + 6;
      // Skips CR LF, a lone LF or a lone CR. With the keyword at 100 and CR LF after it, the data
      // starts at 108.
      if (s < bodyEnd && data[s] == '\r') ++s;
      if (s < bodyEnd && data[s] == '\n') ++s;
      // The last endstream before endobj is taken, so the same word inside the data does not cut
      // the stream short. Without one the object is left out.
      const size_t es = lastIn(endstream, bodyStart, bodyEnd, 9);
      if (es == std::string_view::npos) continue;
      size_t e = es;
      // Drops at most two line-end bytes before endstream; of three newlines there, the first
      // stays in the data.
      for (int k = 0; k < 2 && e > 0 && (data[e - 1] == '\r' || data[e - 1] == '\n'); ++k) --e;
      o.HasStream = true;
      o.StreamOff = static_cast<int64_t>(s);
      o.StreamLen = static_cast<int64_t>(e) - static_cast<int64_t>(s);
      dict = data.substr(bodyStart, kw - bodyStart);
    }
    dict = kit::TrimSpace(dict);
    // Charged before the text is copied; a refusal ends the scan and keeps the objects found so
    // far.
    if (!budget.take(dict.size())) break;
    o.Dict = std::string(dict);
    o.Filters = DetectFilters(o.Dict);
    describe(o);
    o.Source = "direct";
    out.push_back(std::move(o));
  }
  return out;
}

bool isObjStm(std::string_view dict) {
  return dict.find("/Type /ObjStm") != std::string_view::npos ||
         dict.find("/Type/ObjStm") != std::string_view::npos;
}

// Each stream is decoded once however many headers point into it (as in
// "4 0 obj 5 0 obj << /Type /ObjStm ... >> stream"); its objects are listed
// under each of those containers, copied from the first listing within the
// same budget.
std::vector<Object> recoverObjectStreams(const document::Document& doc, const std::vector<Object>& direct,
                                         Budget& budget, DecodeBudget& decoding) {
  std::vector<Object> out;
  // Stream span -> where in out the objects of its first container are.
  std::map<std::pair<int64_t, int64_t>, std::pair<size_t, size_t>> decoded;
  for (const Object& c : direct) {
    if (budget.objects <= 0 || analysis::Context::Background().Cancelled()) break;
    if (!c.HasStream || !isObjStm(c.Dict)) continue;
    // The span is entered with a count of 0 before decoding, so a stream that cannot be read or
    // decoded is not tried again for a later header.
    auto [seen, fresh] = decoded.try_emplace({c.StreamOff, c.StreamLen}, out.size(), 0);
    if (!fresh) {
      // Both numbers are copies, so the objects appended below do not lengthen the range being
      // copied.
      const auto [first, count] = seen->second;
      for (size_t i = first; i < first + count; ++i) {
        if (!budget.take(out[i].Dict.size())) break;
        // Copied out first, since push_back may move the storage that out[i] lives in.
        Object o = out[i];
        o.Container = c.Num;
        out.push_back(std::move(o));
      }
      continue;
    }
    auto bytes = doc.Range(c.StreamOff, c.StreamLen);
    if (!bytes) continue;
    auto objs = DecodeObjStm(*bytes, c.Dict, decoding, budget.dictBytes);
    if (!objs) continue;
    for (auto& [num, text] : *objs) {
      if (!budget.take(text.size())) break;
      Object o;
      o.Num = num;
      // An object from a stream has no file position of its own, so it carries that of its
      // container's data.
      o.Offset = c.StreamOff;
      o.Dict = std::move(text);
      describe(o);
      o.Source = "objstm";
      o.Container = c.Num;
      out.push_back(std::move(o));
    }
    // Set last, so it counts just the objects that fitted the budget.
    seen->second.second = out.size() - seen->second.first;
  }
  return out;
}

std::string trailerSection(std::string_view data) {
  // The last trailer in the file is used, from that word up to but not including the next
  // startxref; empty if either is missing.
  const size_t t = data.rfind("trailer");
  if (t == std::string_view::npos) return {};
  const size_t sx = data.find("startxref", t);
  if (sx == std::string_view::npos) return {};
  return std::string(data.substr(t, sx - t));
}

}  // namespace

std::vector<std::string> DetectFilters(std::string_view dict) {
  std::vector<std::string> out;
  auto m = SharedPatterns().filter.FindGroups(kit::AsBytes(dict));
  if (m.size() < 3) return out;
  // Group 2 holds a single name and wins when it is not empty; otherwise group 1 is split into
  // names, "/ASCII85Decode /FlateDecode" giving both without their slashes.
  if (m[2].matched() && m[2].size() > 0) {
    out.emplace_back(groupText(dict, m[2]));
    return out;
  }
  for (std::string_view piece : kit::Fields(groupText(dict, m[1]))) {
    if (piece.starts_with('/')) piece.remove_prefix(1);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

kit::Result<PDFReport> Parse(const document::Document& doc) {
  const int64_t size = doc.Size();
  kit::Bytes head;
  // A failed read leaves head empty and so ends in the header error below.
  if (auto h = doc.Range(0, std::min<int64_t>(size, 16))) head = std::move(*h);
  if (head.size() < 5 || kit::AsText(head).substr(0, 5) != "%PDF-") return kit::Fail("not a PDF header");
  if (size > kMaxDocumentBytes) {
    return kit::Fail(kit::Sprintf("pdf parse skipped: file > %d MiB", static_cast<int>(kMaxDocumentBytes >> 20)));
  }
  PDFReport r;
  // A file cut inside its version reports the version bytes it has.
  r.Version = std::string(kit::AsText(head).substr(5, 3));
  r.Size = size;
  auto all = doc.Range(0, size);
  if (!all) return kit::Fail(all.error());
  // A view into the bytes held by all, which must outlive every use of data.
  const std::string_view data = kit::AsText(*all);

  // A cancelled call stops at the next test in any of the steps below and
  // returns only the context's error.
  const analysis::Context& ctx = analysis::Context::Background();
  Budget budget;
  DecodeBudget decoding;
  r.Objects = scanIndirectObjects(data, budget);
  if (auto e = ctx.Err(); !e) return kit::Fail(e.error());
  XRefWalk walk = ParseXRef(data, decoding);
  if (auto e = ctx.Err(); !e) return kit::Fail(e.error());
  r.XRef = std::move(walk.Entries);
  r.XRefMode = std::move(walk.Mode);
  // A failed walk does not fail the parse; its text is only noted in the report.
  r.XRefNote = std::move(walk.Error);
  std::vector<Object> fromStreams = recoverObjectStreams(doc, r.Objects, budget, decoding);
  if (auto e = ctx.Err(); !e) return kit::Fail(e.error());
  r.Objects.insert(r.Objects.end(), std::make_move_iterator(fromStreams.begin()),
                   std::make_move_iterator(fromStreams.end()));
  // Must follow the insert above, or features inside object streams would be missed.
  r.Suspicious = Surface(r.Objects);
  r.Encrypted = data.find("/Encrypt") != std::string_view::npos;
  r.Linearised = HasLinearisation(data);
  r.Trailer = trailerSection(data);
  return r;
}

}  // namespace quillmora::pdf
