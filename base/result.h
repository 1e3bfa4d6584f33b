// Result<T>: the value of an operation that can fail, or the plain error text that says why.
//
// Failures in this code base are texts, never codes: the texts that reach the launcher page form a
// contract ("busy", "not ready", "offline: ...", "disk: ..."), so a function that can fail returns
// either its value or its text. Construct a failure with fail(text); test with ok() or the
// bool conversion before touching value(). Result is a plain value type with no thread affinity.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace vo {

// An error text on its way into a Result. An error of the operating system also keeps its code
// (errno), so that callers can branch on what it means ("disk: full") rather than on its text.
class Error {
 public:
  explicit Error(std::string text, int os_code = 0) : text_(std::move(text)), os_code_(os_code) {}
  const std::string& text() const& { return text_; }
  std::string&& text() && { return std::move(text_); }
  // The errno value of an operating-system error; 0 for every other error.
  int os_code() const { return os_code_; }

 private:
  std::string text_;
  int os_code_ = 0;
};

inline Error fail(std::string text) {
  return Error(std::move(text));
}

// An operating-system error: "<description> (os error N)" with its code kept (file_io.cpp).
Error os_error(int errno_value);

// E is the failure type: Error by default; an area with a richer failure (the HTTP client's
// typed errors) uses its own type, which must offer text().
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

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
  // The failure as it was made; only valid when !ok().
  const E& failure() const { return std::get<1>(v_); }
  // The failure, to pass on unchanged: `if (!r) return r.take_error();`
  E take_error() { return std::get<1>(std::move(v_)); }

 private:
  void assert_ok() const { assert(ok()); }
  std::variant<T, E> v_;
};

template <>
class [[nodiscard]] Result<void, Error> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_.text(); }
  const Error& failure() const { return error_; }
  Error take_error() { return std::move(error_); }

 private:
  Error error_{std::string()};
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace vo
