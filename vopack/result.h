// Result<T>: the value of an operation that can fail, or the plain error text that says why.
//
// Failures in this code base are texts, never codes: the texts that reach the launcher page form a
// contract ("busy", "not ready", "offline: ...", "disk: ..."), so a function that can fail returns
// either its value or its text. Construct a failure with vopack::fail(text); test with ok() or the
// bool conversion before touching value(). Result is a plain value type with no thread affinity.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace vopack {

// An error text on its way into a Result.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& text() const& { return text_; }
  std::string&& text() && { return std::move(text_); }

 private:
  std::string text_;
};

inline Error fail(std::string text) {
  return Error(std::move(text));
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return assert_ok(), std::get<0>(v_); }
  const T& value() const& { return assert_ok(), std::get<0>(v_); }
  T&& value() && { return assert_ok(), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error text; only valid when !ok().
  const std::string& error() const { return std::get<1>(v_).text(); }
  // The failure, to pass on unchanged: `if (!r) return r.take_error();`
  Error take_error() { return std::get<1>(std::move(v_)); }

 private:
  void assert_ok() const { assert(ok()); }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error).text()), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  Error take_error() { return Error(std::move(error_)); }

 private:
  std::string error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace vopack
