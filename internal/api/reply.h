// What a tool answers: a small JSON value tree, or a body that writes itself
// straight into the reply through the JSON writer, so a long list never
// becomes one value tree per item.
//
// A body owns everything it writes (typed records moved out of the engine),
// so the reply is encoded after the engine lock is released, once, into
// the bytes that are sent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmora/kit/error.h"
#include "quillmora/kit/json.h"
#include "quillmora/kit/json_writer.h"
#include "quillmora/kit/limits.h"

namespace quillmora::api {

namespace json = kit::json;
using kit::Result;

// A reply that writes itself. Write must produce the same bytes every time
// it is called.
class ReplyBody {
 public:
  virtual ~ReplyBody() = default;
  virtual void Write(json::Writer& w) const = 0;
  // The bytes Write writes, when the body can count them without writing
  // them (a parsed field tree). A large reply of such a body is written
  // only as it is sent, from the body, instead of being encoded whole
  // first and sent from its bytes: so it must write nothing the encoder
  // could refuse (texts and integers only), and writing it must cost less
  // than holding its bytes beside it.
  virtual std::optional<uint64_t> WrittenSize() const { return std::nullopt; }
};

class Reply {
 public:
  Reply() = default;  // null
  // Implicit: every small answer stays a value tree.
  Reply(json::Value v) : tree_(std::move(v)) {}
  explicit Reply(std::shared_ptr<const ReplyBody> body) : body_(std::move(body)) {}

  void Write(json::Writer& w) const;
  // The body's WrittenSize (none for a value tree).
  std::optional<uint64_t> written_size() const { return body_ ? body_->WrittenSize() : std::nullopt; }
  // The value tree of a small answer, or nullptr for a body.
  const json::Value* tree() const { return body_ ? nullptr : &tree_; }
  // The answer as a value tree whose encoding is byte for byte the reply's:
  // objects whose names ascend become maps, others records; numbers become
  // integers where they are whole and in range, else reals. For tests and
  // for tools that take another tool's answer apart; never on a large reply.
  Result<json::Value> ToValue() const&;
  Result<json::Value> ToValue() &&;
  // The same, for code written against value-tree answers (tests); a reply
  // that cannot be encoded becomes null.
  operator json::Value() const;

  // What the error of a reply over the reply ceiling advises: the answering
  // tool's advice (a literal, or a view of one that outlives the reply).
  std::string_view ceiling_advice() const { return ceiling_advice_; }
  void set_ceiling_advice(std::string_view advice) { ceiling_advice_ = advice; }

 private:
  json::Value tree_;
  std::shared_ptr<const ReplyBody> body_;
  std::string_view ceiling_advice_ = kit::kLowerMaxAdvice;
};

// A whole answer of type T, written by write.
template <class T, void (*write)(json::Writer&, const T&)>
class RecordBody final : public ReplyBody {
 public:
  explicit RecordBody(T value) : value_(std::move(value)) {}
  void Write(json::Writer& w) const override { write(w, value_); }

 private:
  T value_;
};

// {key: [items...]}, each item written by write_item. The usual answer of
// a tool whose engine returns a list.
template <class T>
class ListBody final : public ReplyBody {
 public:
  using WriteItem = void (*)(json::Writer&, const T&);
  ListBody(std::string key, std::vector<T> items, WriteItem write_item)
      : key_(std::move(key)), items_(std::move(items)), write_item_(write_item) {}
  void Write(json::Writer& w) const override {
    w.BeginMap();
    w.Key(key_);
    w.BeginArray();
    for (const T& item : items_) {
      write_item_(w, item);
      if (!w.ok()) return;
    }
    w.EndArray();
    w.EndMap();
  }

 private:
  std::string key_;
  std::vector<T> items_;
  WriteItem write_item_;
};

template <class T>
Reply ListReply(std::string key, std::vector<T> items, typename ListBody<T>::WriteItem write_item) {
  return Reply(std::make_shared<const ListBody<T>>(std::move(key), std::move(items), write_item));
}

}  // namespace quillmora::api
