#pragma once

#include <node_api.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvane::napi_bindings {

// The one form in which the binding's failures reach JavaScript: the status the
// failing Node-API call returned and what the binding was doing.
struct StatusError {
  napi_status status;
  std::string message;
};

// A step that yields no value: nothing, or the error that stopped it.
using Failure = std::optional<StatusError>;

inline Failure check(napi_status status, std::string_view message) {
  if (status == napi_ok) return std::nullopt;
  return StatusError{status, std::string(message)};
}

// The napi_status name without its prefix, in upper camel case; "Unknown" past the
// statuses this module knows.
const char* status_name(napi_status status);

// Throws error as an Error whose code is the status name. An exception already
// pending wins: it is rethrown as it is, and a pending-exception status throws nothing.
void throw_status_error(napi_env env, const StatusError& error);

}  // namespace orvane::napi_bindings
