#pragma once
// A value or the client::Error that kept it from being made.
#include "lib/client/error.hpp"

#include <optional>
#include <utility>

namespace routegate::client {

template <typename T> class Result {
public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) {}

  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }
  T& value() { return *value_; }
  const Error& error() const { return error_; }

private:
  std::optional<T> value_;
  Error error_;
};

} // namespace routegate::client
