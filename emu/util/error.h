// Errors as values: a message with an optional wrapped cause, and a result type that carries either
// a value or an error. Thread-safe as values (copies share nothing mutable).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace emu {

// An error value. A default-constructed Error is "no error" (like a nil error). Error and Result
// both answer ok() for success, and nothing else: `if (!err.ok())`, `if (!res.ok())`.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string msg) : set_(true), msg_(std::move(msg)) {}
  Error(std::string msg, Error cause)
      : set_(true), msg_(std::move(msg)), cause_(std::make_shared<Error>(std::move(cause))) {}

  bool ok() const { return !set_; }
  // The message alone.
  const std::string& Message() const { return msg_; }
  // The full text: the message followed by ": " and the cause's text, when there is a cause.
  std::string What() const {
    if (cause_ && !cause_->ok()) return msg_ + ": " + cause_->What();
    return msg_;
  }
  const Error* Cause() const { return cause_.get(); }

 private:
  bool set_ = false;
  std::string msg_;
  std::shared_ptr<Error> cause_;
};

// Either a value of T or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::move(v)) {}      // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace emu
