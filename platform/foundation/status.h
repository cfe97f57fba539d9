// Errors as values. An Error mirrors the platform's error objects: a domain,
// a numeric code and a human-readable description.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vk {

inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";

struct Error {
  std::string domain;
  long code = 0;
  std::string description;

  bool operator==(const Error&) const = default;
};

// Success, or one Error.
class Status {
 public:
  Status() = default;
  Status(Error e) : error_(std::move(e)) {}  // NOLINT: implicit by design
  static Status Ok() { return {}; }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

// A value of T, or one Error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace vk
