// The node of every parsed structure. Its client form is written by
// api/wire/field.h.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>


namespace quillmora::parsers {

// A node's note: empty on nearly every node, so it takes one pointer there
// instead of a string's room. Reads as a std::string_view.
class FieldNote {
 public:
  FieldNote() = default;
  FieldNote(std::string s) { *this = std::move(s); }
  FieldNote(const char* s) : FieldNote(std::string(s)) {}
  FieldNote(const FieldNote& o) : text_(o.text_ ? std::make_unique<std::string>(*o.text_) : nullptr) {}
  FieldNote(FieldNote&&) noexcept = default;
  FieldNote& operator=(const FieldNote& o) {
    if (this != &o) text_ = o.text_ ? std::make_unique<std::string>(*o.text_) : nullptr;
    return *this;
  }
  FieldNote& operator=(FieldNote&&) noexcept = default;
  FieldNote& operator=(std::string s) {
    text_ = s.empty() ? nullptr : std::make_unique<std::string>(std::move(s));
    return *this;
  }
  FieldNote& operator=(const char* s) { return *this = std::string(s); }

  bool empty() const { return text_ == nullptr; }
  size_t size() const { return text_ ? text_->size() : 0; }
  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  std::string str() const { return std::string(view()); }
  operator std::string_view() const { return view(); }
  bool starts_with(std::string_view p) const { return view().starts_with(p); }

  friend bool operator==(const FieldNote& a, std::string_view b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const FieldNote& n) { return os << n.view(); }

 private:
  std::unique_ptr<std::string> text_;
};

struct Field {
  std::string Name;
  // The kind of node: always a string literal of the parser ("u32le",
  // "chunk", ...), so a tree of a million nodes does not hold a million
  // copies of a few words.
  std::string_view Type;
  int64_t Offset = 0;
  int64_t Length = 0;  // as declared or measured; may pass the end, or be negative
  std::string Value;
  FieldNote Note;
  std::vector<Field> Children;  // in the order the parser adds them

  Field() = default;
  Field(std::string name, std::string_view type, int64_t offset, int64_t length, std::string value = {},
        std::string note = {})
      : Name(std::move(name)),
        Type(type),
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

};

inline Field::~Field() {
  if (Children.empty()) return;
  // Lists of children are set aside, not the nodes that hold them: a node
  // whose list was taken goes at once, and a leaf goes with its list (most
  // nodes of a large tree are leaves).
  std::vector<std::vector<Field>> pending;
  pending.push_back(std::move(Children));
  while (!pending.empty()) {
    std::vector<Field> kids = std::move(pending.back());
    pending.pop_back();
    for (Field& c : kids) {
      if (!c.Children.empty()) pending.push_back(std::move(c.Children));
    }
  }
}

}  // namespace quillmora::parsers
