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

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status Ok() { return {}; }

}  // namespace quillmora::kit
