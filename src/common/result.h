// Errors as values: every fallible operation returns a Result<T> (or a
// Status for no value) that holds either the value or an Error whose message
// says what was being done and why it failed. Nothing in the program throws.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

struct Error {
  std::string Message;
};

inline Error makeError(std::string message) { return Error{std::move(message)}; }

// Wraps an error in a context prefix, "context: cause".
inline Error wrapError(std::string_view context, const Error& cause) {
  std::string m(context);
  m += ": ";
  m += cause.Message;
  return Error{std::move(m)};
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status okStatus() { return Status(); }
