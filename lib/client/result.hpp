#pragma once
// A value or the client::Error that kept it from being made.
#include "lib/client/error.hpp"

#include <utility>
#include <variant>

namespace routegate::client {

// One or the other is held, never both: a Result is often in a coroutine's frame, whose size
// decides whether the loop can recycle it.
template <typename T> class Result {
public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  explicit operator bool() const { return v_.index() == 0; }
  T& operator*() { return *std::get_if<0>(&v_); }
  const T& operator*() const { return *std::get_if<0>(&v_); }
  T* operator->() { return std::get_if<0>(&v_); }
  const T* operator->() const { return std::get_if<0>(&v_); }
  T& value() { return *std::get_if<0>(&v_); }
  // An empty Error when there is a value.
  const Error& error() const {
    static const Error none;
    const Error* e = std::get_if<1>(&v_);
    return e ? *e : none;
  }

private:
  std::variant<T, Error> v_;
};

} // namespace routegate::client
