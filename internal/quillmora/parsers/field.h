// The node of every parsed structure, and its map form for the client.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quillmora/kit/json.h"

namespace quillmora::parsers {

struct Field {
  std::string Name;
  std::string Type;
  int64_t Offset = 0;
  int64_t Length = 0;  // as declared or measured; may pass the end, or be negative
  std::string Value;
  std::string Note;
  std::vector<Field> Children;  // in the order the parser adds them

  Field() = default;
  Field(std::string name, std::string type, int64_t offset, int64_t length, std::string value = {},
        std::string note = {})
      : Name(std::move(name)),
        Type(std::move(type)),
        Offset(offset),
        Length(length),
        Value(std::move(value)),
        Note(std::move(note)) {}
  // Copies recurse: keep them to trees of bounded depth (parsers cap the
  // depth of what they build).
  Field(const Field&) = default;
  Field(Field&&) noexcept = default;
  Field& operator=(const Field&) = default;
  Field& operator=(Field&&) noexcept = default;
  // Iterative: a tree as deep as a hostile file makes it never overflows
  // the stack on the way out.
  ~Field();

  // "name", "type", "offset", "length", "value" always; "note" only when
  // not empty; "children" (their maps, in order) only when there are any.
  // Iterative for the same reason as the destructor.
  kit::json::Value ToMap() const;
};

inline Field::~Field() {
  if (Children.empty()) return;
  std::vector<Field> pending = std::move(Children);
  while (!pending.empty()) {
    Field f = std::move(pending.back());
    pending.pop_back();
    for (Field& c : f.Children) pending.push_back(std::move(c));
    f.Children.clear();  // moved-from nodes without children of their own
  }
}

inline kit::json::Value Field::ToMap() const {
  namespace json = kit::json;
  struct Frame {
    const Field* node;
    size_t next = 0;
    json::Array kids;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{this, 0, {}});
  for (;;) {
    Frame& top = stack.back();
    if (top.next < top.node->Children.size()) {
      const Field* child = &top.node->Children[top.next++];
      stack.push_back(Frame{child, 0, {}});  // `top` is not used past here
      continue;
    }
    const Field& n = *top.node;
    json::Map m;
    m.emplace("name", n.Name);
    m.emplace("type", n.Type);
    m.emplace("offset", n.Offset);
    m.emplace("length", n.Length);
    m.emplace("value", n.Value);
    if (!n.Note.empty()) m.emplace("note", n.Note);
    if (!top.kids.empty()) m.emplace("children", std::move(top.kids));
    stack.pop_back();
    if (stack.empty()) return json::Value(std::move(m));
    stack.back().kids.emplace_back(std::move(m));
  }
}

}  // namespace quillmora::parsers
