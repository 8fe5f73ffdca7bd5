/*
 * Sends a reply out either by streaming its body or by writing its stored tree, and rebuilds a
 * tree from a body on request. The rebuild encodes the body to text, decodes that text, then
 * converts the decoded nodes to typed ones, so it costs a full encode and decode. A reply without
 * a body skips all of this.
 */
#include "api/reply.h"

#include <charconv>

#include "quillmora/kit/text.h"

namespace quillmora::api {

namespace {

// A decoded number as the kind it was written from.
json::Value TypedNumber(const std::string& t) {
  // A dot or exponent rules out the integer kinds, so 1.0 stays a real. Without one,
  // 9223372036854775808 overflows int64_t by one and lands in uint64_t, and anything larger falls
  // through to the real.
  if (t.find_first_of(".eE") == std::string::npos) {
    const char* end = t.data() + t.size();
    int64_t i = 0;
    if (auto r = std::from_chars(t.data(), end, i); r.ec == std::errc() && r.ptr == end) return json::Value(i);
    uint64_t u = 0;
    if (auto r = std::from_chars(t.data(), end, u); r.ec == std::errc() && r.ptr == end) return json::Value(u);
  }
  auto d = kit::ParseReal(t);
  return d ? json::Value(*d) : json::Value(json::Number{t});
}

// The comparison is strict, so a repeated name such as a, a fails and the object stays a record,
// keeping both members. Empty and single-member objects pass.
bool NamesAscend(const json::Record& r) {
  const auto& m = r.members();
  for (size_t i = 1; i < m.size(); i++) {
    if (!(m[i - 1].first < m[i].first)) return false;
  }
  return true;
}

// The decoded tree turned into the kinds that encode to the same bytes,
// without recursion.
json::Value Typed(json::Value decoded) {
  json::Value out;
  std::vector<std::pair<json::Value*, json::Value*>> work;  // (source, destination)
  work.emplace_back(&decoded, &out);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    switch (src->kind()) {
      case json::Value::Kind::Number: *dst = TypedNumber(src->as_number_text()); break;
      case json::Value::Kind::Array: {
        json::Array& from = src->as_array();
        *dst = json::Value(json::Array(from.size()));
        json::Array& to = dst->as_array();
        // The destination array already has its full size, so these pointers stay valid while they
        // wait on the stack.
        for (size_t i = 0; i < from.size(); i++) work.emplace_back(&from[i], &to[i]);
        break;
      }
      case json::Value::Kind::Record: {
        json::Record& from = src->as_record();
        if (NamesAscend(from)) {
          *dst = json::Value(json::Map{});
          json::Map& to = dst->as_map();
          for (auto& [name, v] : from.members()) {
            json::Value& slot = to.emplace_hint(to.end(), name, json::Value())->second;
            work.emplace_back(&v, &slot);
          }
        } else {
          *dst = json::Value(json::Record{});
          auto& to = dst->as_record().members();
          // Sized before any address is taken, since growing it later would leave queued
          // destinations dangling.
          to.resize(from.size());
          for (size_t i = 0; i < from.size(); i++) {
            to[i].first = from.members()[i].first;
            work.emplace_back(&from.members()[i].second, &to[i].second);
          }
        }
        break;
      }
      default: *dst = std::move(*src); break;
    }
  }
  return out;
}

}  // namespace

void Reply::Write(json::Writer& w) const {
  if (body_) {
    body_->Write(w);
  } else {
    w.Write(tree_);
  }
}

Result<json::Value> Reply::ToValue() const& {
  if (!body_) return tree_;
  std::string text;
  {
    json::Writer w(text);
    body_->Write(w);
    if (!w.ok()) return kit::Fail(w.error());
  }
  auto d = json::DecodeWritten(text);
  if (!d) return kit::Fail(d.error());
  return Typed(std::move(d->value));
}

Result<json::Value> Reply::ToValue() && {
  if (!body_) return std::move(tree_);
  // The cast selects the const& overload; a plain call on an rvalue would recurse here.
  return static_cast<const Reply&>(*this).ToValue();
}

Reply::operator json::Value() const {
  auto v = ToValue();
  return v ? std::move(*v) : json::Value();
}

}  // namespace quillmora::api
