// Result<T>: the value of an operation that can fail, or the failure that says why.
//
// A failure is an Error: a kind, which code branches on, and a text, which is what the user and
// the logs see. The texts that reach the launcher page form a contract ("busy", "not ready",
// "offline: ...", "disk: ..."); each is made once, where its failure is reported, and no code
// decides anything by reading it back. Construct a failure with fail(...) or os_error(errno);
// test with ok() or the bool conversion before touching value(). Result and Error are plain value
// types with no thread affinity.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vo {

// What went wrong, as far as any caller decides by it.
enum class ErrorKind {
  kOther,        // nothing a caller treats apart
  kDiskFull,     // storage full or quota exceeded (ENOSPC, EDQUOT)
  kNotWritable,  // permission denied or a read-only file system (EACCES, EPERM, EROFS)
  kIntegrity,    // bytes that do not match their digest, signature or expected length
  kOffline,      // no connection could be made, a time-out elapsed, or a transfer broke off
  kHttpStatus,   // a server answered with a status the caller refuses
  kLocal,        // another failure of a local file or folder (a folder where a file belongs, a
                 // loop of links, an I/O error, a file that is no regular file): nothing that
                 // trying again mends
};

// The stable name of a kind ("disk full", "offline", ...), for test output.
constexpr std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kOther:
      return "other";
    case ErrorKind::kDiskFull:
      return "disk full";
    case ErrorKind::kNotWritable:
      return "not writable";
    case ErrorKind::kIntegrity:
      return "integrity";
    case ErrorKind::kOffline:
      return "offline";
    case ErrorKind::kHttpStatus:
      return "HTTP status";
    case ErrorKind::kLocal:
      return "local";
  }
  return "unknown";
}

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text, int os_code = 0)
      : kind_(kind), text_(std::move(text)), os_code_(os_code) {}

  ErrorKind kind() const { return kind_; }
  const std::string& text() const& { return text_; }
  std::string&& text() && { return std::move(text_); }
  // The errno value of an operating-system error; 0 for every other error.
  int os_code() const { return os_code_; }
  // A full disk or a place that cannot be written: storage the user has to sort out.
  bool is_storage() const {
    return kind_ == ErrorKind::kDiskFull || kind_ == ErrorKind::kNotWritable;
  }

  // The same failure (kind and code) told with another text.
  Error reworded(std::string text) const { return Error(kind_, std::move(text), os_code_); }

 private:
  ErrorKind kind_ = ErrorKind::kOther;
  std::string text_;
  int os_code_ = 0;
};

inline Error fail(std::string text) {
  return Error(std::move(text));
}
inline Error fail(ErrorKind kind, std::string text) {
  return Error(kind, std::move(text));
}

// An operating-system error: "<description> (os error N)" with its code kept and its kind taken
// from the code: kDiskFull or kNotWritable where the code says so, kLocal for every other code
// (file_io.cpp).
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
