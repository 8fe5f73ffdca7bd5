// Failures are values: every fallible operation returns Result<T> (or Status)
// whose error carries the text the client will see.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quillmora::kit {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  // "prefix: inner", the form of a wrapping error ("decode arg 0: ...").
  Error Wrap(std::string_view prefix) const {
    std::string out(prefix);
    out += ": ";
    out += message_;
    return Error(std::move(out));
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
};

// std::expected with the error above, marked so that a dropped result (an
// unchecked failure) is a compile-time warning.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status Ok() { return {}; }

}  // namespace quillmora::kit
