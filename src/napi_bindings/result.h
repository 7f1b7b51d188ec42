#pragma once

#include <utility>
#include <variant>

#include "napi_bindings/status_error.h"

namespace orvane::napi_bindings {

// A value, or the StatusError that kept it from being made.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(StatusError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  const StatusError& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, StatusError> state_;
};

// The end of every callback: the value for Node-API, or the error thrown and no value.
inline napi_value finish(napi_env env, Result<napi_value> result) {
  if (result.ok()) return result.value();
  throw_status_error(env, result.error());
  return nullptr;
}

inline napi_value fail(napi_env env, const StatusError& error) {
  throw_status_error(env, error);
  return nullptr;
}

}  // namespace orvane::napi_bindings
