#pragma once
// Error values. Operations report failure by returning an Error (or a
// Result<T> holding one) instead of throwing. A wrapping error reads
// "prefix: inner" and keeps the inner error as its cause, so callers can
// still look at what went wrong underneath.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace burrow {

struct Error {
  std::string message;
  // Status code of the peer's WebSocket close frame that ended a read
  // (1005 for a close frame without status); 0 when the error is not a close.
  int closeCode = 0;
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}

  // "prefix: inner", with inner kept as the cause.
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
