// Errors as values. An Error carries a kind and one line of text; callers
// add context by prefixing, which keeps the kind. Status is "ok or an
// error" and reads the right way round: `if (!st.ok())` is the failure.
// Result<T> is "value or error". Both are [[nodiscard]]: a caller that
// drops one on purpose says so with a (void) cast and a comment.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tamsel {

// What went wrong, coarsely: enough for the control plane to pick an HTTP
// status (see HttpStatusFor), never a replacement for the message.
enum class ErrorKind {
  InvalidArgument,     // the input itself is wrong
  NotFound,            // the input names something that does not exist
  FailedPrecondition,  // the input is fine but the state refuses it
  Internal,            // the twin failed at something it should manage
};

class Error {
 public:
  // A plain error is about its input, which is what most are.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::InvalidArgument)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }

  // Returns "prefix: message" of the same kind, the way callers add their
  // context.
  Error Wrap(std::string_view prefix) const { return Error(std::string(prefix) + ": " + message_, kind_); }

 private:
  std::string message_;
  ErrorKind kind_;
};

inline Error InvalidArgument(std::string message) { return Error(std::move(message), ErrorKind::InvalidArgument); }
inline Error NotFound(std::string message) { return Error(std::move(message), ErrorKind::NotFound); }
inline Error FailedPrecondition(std::string message) {
  return Error(std::move(message), ErrorKind::FailedPrecondition);
}
inline Error Internal(std::string message) { return Error(std::move(message), ErrorKind::Internal); }

class [[nodiscard]] Status {
 public:
  Status() = default;
  // Implicit, so that a function returning Status can `return Error(...)`.
  Status(Error error) : error_(std::move(error)) {}

  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }

  // REQUIRES: !ok()
  const Error& error() const {
    assert(error_.has_value());
    return *error_;
  }
  // REQUIRES: !ok()
  ErrorKind kind() const { return error().kind(); }

  // The error's message; empty when ok().
  const std::string& message() const {
    static const std::string kNone;
    return error_ ? error_->message() : kNone;
  }

 private:
  std::optional<Error> error_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok()
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tamsel
