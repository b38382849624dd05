#pragma once
// Error values. Operations report failure by returning an Error (or a
// Result<T> holding one) instead of throwing. The message is the text the
// user reads, built where the failure is understood; the codes say what
// went wrong underneath, for callers that decide by it. A wrapping error
// reads "prefix: inner" and keeps the inner error's codes, so a decision
// by code works the same however many layers added their prefixes.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace burrow {

struct Error {
  std::string message;
  // Status code of the peer's WebSocket close frame that ended a read
  // (1005 for a close frame without status); 0 when the error is not a close.
  int closeCode = 0;
  // The library's or layer's condition behind the failure (an Asio or
  // system error, a layer's own enum), empty when the failure has none.
  std::error_code code;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  Error(std::string text, std::error_code c) : message(std::move(text)), code(c) {}

  // "prefix: inner", with inner's codes.
  static Error Wrap(std::string_view prefix, Error inner);
};

using MaybeError = std::optional<Error>;

// A value or the error that prevented it; never both.
template <class T>
class Result {
 public:
  Result(T v) : value_(std::move(v)) {}          // NOLINT: implicit by design
  Result(Error e) : error_(std::move(e)) {}      // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }
  const Error& error() const { return *error_; }

 private:
  std::optional<T> value_;
  std::optional<Error> error_;
};

}  // namespace burrow
