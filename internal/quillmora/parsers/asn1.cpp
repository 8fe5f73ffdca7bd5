// The ASN.1 tree: a range of the document (or the DER body of the first
// PEM block in it) as BER/DER elements, one node per element, constructed
// elements with their inner elements as children.
//
// The walk keeps its own stack of open elements, so nesting costs no
// native stack; it is cut at kMaxDepth levels (every level costs a hostile
// file only two bytes).
#include "quillmora/parsers/asn1.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "quillmora/document/cursor.h"
#include "quillmora/kit/pem.h"
#include "quillmora/kit/text.h"
#include "quillmora/parsers/budget.h"
#include "quillmora/parsers/der.h"
#include "quillmora/parsers/parsers.h"

namespace quillmora::parsers {

namespace {

using kit::ByteView;

struct UniversalTag {
  std::string_view name;
  std::string_view type;
};

// Indexed by tag number; an empty name is a tag outside the table.
constexpr std::array<UniversalTag, 25> kUniversalTags = [] {
  std::array<UniversalTag, 25> t{};
  t[1] = {"BOOLEAN", "boolean"};
  t[2] = {"INTEGER", "integer"};
  t[3] = {"BIT STRING", "bit string"};
  t[4] = {"OCTET STRING", "octet string"};
  t[5] = {"NULL", "null"};
  t[6] = {"OBJECT IDENTIFIER", "object identifier"};
  t[10] = {"ENUMERATED", "enumerated"};
  t[12] = {"UTF8String", "utf8string"};
  t[16] = {"SEQUENCE", "sequence"};
  t[17] = {"SET", "set"};
  t[19] = {"PrintableString", "printablestring"};
  t[20] = {"T61String", "t61string"};
  t[22] = {"IA5String", "ia5string"};
  t[23] = {"UTCTime", "utctime"};
  t[24] = {"GeneralizedTime", "generalizedtime"};
  return t;
}();

constexpr std::string_view kTagType = "tag";
constexpr std::string_view kDepthNote = "depth limit reached";
// The ellipsis after the first 32 bytes of a long generic value.
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
constexpr size_t kGenericHexBytes = 32;

std::string Decimal(uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, end);
}

std::string BytesSuffix(size_t n) { return " (" + Decimal(n) + " bytes)"; }

}  // namespace

namespace asn1 {

TagName NameOfTag(uint8_t cls, uint64_t tag) {
  switch (cls) {
    case der::kUniversal:
      if (tag < kUniversalTags.size() && !kUniversalTags[tag].name.empty()) {
        return {std::string(kUniversalTags[tag].name), kUniversalTags[tag].type};
      }
      return {"tag " + Decimal(tag), kTagType};
    case der::kApplication:
      return {"APP " + Decimal(tag), kTagType};
    case der::kContext:
      return {"[" + Decimal(tag) + "]", kTagType};
    default:
      return {"PRIV " + Decimal(tag), kTagType};
  }
}

bool IsPrintable(ByteView b) {
  return std::all_of(b.begin(), b.end(),
                     [](uint8_t c) { return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E); });
}

std::string BigIntString(ByteView c) {
  if (c.empty()) return "0";
  if (c.size() > 8) return "0x" + kit::HexEncode(c);
  // Two's complement, sign-extended from the first byte.
  uint64_t v = (c[0] & 0x80) != 0 ? ~uint64_t{0} : 0;
  for (uint8_t b : c) v = (v << 8) | b;
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
  (void)ec;
  return std::string(buf, end);
}

std::string RenderPrimitive(uint64_t tag, ByteView c) {
  switch (tag) {
    case 1:
      if (c.size() == 1) return c[0] != 0 ? "true" : "false";
      break;
    case 2:
      return BigIntString(c) + BytesSuffix(c.size());
    case 3:
      if (c.empty()) return "empty";
      return "unused=" + Decimal(c[0]) + " bits=" + kit::HexEncode(c.subspan(1));
    case 4:
      if (!c.empty() && IsPrintable(c)) return kit::Quote(kit::AsText(c)) + BytesSuffix(c.size());
      return kit::HexEncode(c) + BytesSuffix(c.size());
    case 5:
      return "null";
    case 6: {
      std::string s = der::OIDText(c);
      s += der::OIDNote(s);
      return s;
    }
    case 12:
    case 19:
    case 20:
    case 22:
      return kit::Quote(kit::AsText(c));
    case 23:
    case 24:
      return kit::Quote(kit::AsText(c)) + " (time)";
    default:
      break;
  }
  if (!c.empty() && IsPrintable(c)) return kit::Quote(kit::AsText(c));
  if (c.size() <= kGenericHexBytes) return kit::HexEncode(c);
  std::string s = kit::HexEncode(c.first(kGenericHexBytes));
  s += kEllipsis;
  s += BytesSuffix(c.size());
  return s;
}

namespace {

// Room for the elements of a list is made once, for as many as its
// headers count up to this many (a longer list grows as it is read).
constexpr size_t kReserveElements = 4096;

size_t CountElements(ByteView list) {
  size_t n = 0;
  for (size_t pos = 0; pos < list.size() && n < kReserveElements; ++n) {
    auto t = der::ReadTLV(list.subspan(pos));
    if (!t) break;
    pos += t->Total();
  }
  return n;
}

// One open list of elements: a constructed element's content, or the
// whole list at the bottom of the stack.
struct Frame {
  Field node;
  ByteView content;
  size_t pos = 0;
  int64_t base = 0;  // document offset of content[0]
  int depth = 0;     // of the elements inside; 1 for the top-level list
};

}  // namespace

Result<Field> Decode(ByteView list, int64_t base, NodeBudget& budget) {
  std::vector<Frame> stack;
  stack.push_back(Frame{Field("ASN.1", "container", base, static_cast<int64_t>(list.size())), list, 0, base, 1});
  Field top;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (budget.spent() || f.pos >= f.content.size()) {
      Field done = std::move(f.node);
      stack.pop_back();
      if (stack.empty()) {
        top = std::move(done);
      } else {
        stack.back().node.Children.push_back(std::move(done));
      }
      continue;
    }
    auto t = der::ReadTLV(f.content.subspan(f.pos));
    if (!t) {
      // Only the very first element of the list may fail the decode; any
      // other broken element ends its list and the rest is ignored.
      if (stack.size() == 1 && f.pos == 0) return kit::Fail(t.error());
      f.pos = f.content.size();
      continue;
    }
    const int64_t offset = f.base + static_cast<int64_t>(f.pos);
    f.pos += t->Total();
    TagName tn = NameOfTag(t->Class, t->Tag);
    Field node(std::move(tn.name), tn.type, offset, static_cast<int64_t>(t->Total()));
    if (!t->Constructed) node.Value = RenderPrimitive(t->Tag, t->Content);
    if (!budget.Take(NodeCost(node))) continue;
    if (!t->Constructed) {
      f.node.Children.push_back(std::move(node));
      continue;
    }
    const int depth = f.depth;
    if (depth > kMaxDepth) {
      node.Note = std::string(kDepthNote);
      f.node.Children.push_back(std::move(node));
      continue;
    }
    const int64_t inner = offset + static_cast<int64_t>(t->HeaderLength);
    node.Children.reserve(CountElements(t->Content));
    stack.push_back(Frame{std::move(node), t->Content, 0, inner, depth + 1});  // f is not used after this
  }
  if (top.Children.empty()) return kit::Fail("asn1: no TLV decoded");
  if (top.Children.size() == 1) {
    Field only = std::move(top.Children.front());
    return only;
  }
  return top;
}

}  // namespace asn1

Result<Field> ParseASN1(const document::Document& doc, int64_t offset, int64_t length, NodeBudget& budget) {
  const int64_t size = doc.Size();
  if (length < 0 || kit::SatAdd(offset, length) > size) length = kit::SatSub(size, offset);
  if (length <= 0) return kit::Fail("asn1: empty range");
  if (length > asn1::kMaxBytes) return kit::Fail("asn1 parse skipped: file > 64 MiB");
  document::DocCursor cur(doc);
  auto w = cur.Peek(offset, length);
  if (!w) return kit::Fail(w.error());
  const ByteView bytes = w->view();

  kit::PemReader pem(bytes);
  if (auto block = pem.Next()) {
    Field root("PEM " + block->Type, "container", offset, length);
    budget.Take(1);
    auto inner = asn1::Decode(block->Data, offset, budget);
    if (inner) {
      root.Children.push_back(std::move(*inner));
    } else {
      root.Note = "pem decoded but asn1 failed: " + inner.error().message();
    }
    budget.Mark(root);
    return root;
  }
  auto root = asn1::Decode(bytes, offset, budget);
  if (!root) return kit::Fail(root.error());
  budget.Mark(*root);
  return root;
}

Result<Field> ParseASN1(const document::Document& doc, int64_t offset, int64_t length) {
  NodeBudget budget;
  return ParseASN1(doc, offset, length, budget);
}

}  // namespace quillmora::parsers
