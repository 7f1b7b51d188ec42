#pragma once

#include <node_api.h>

#include <chrono>
#include <optional>

#include "napi_bindings/result.h"

namespace orvane::napi_bindings {

// What the constructor's third argument may set; anything absent keeps the default.
struct ClientOptions {
  std::optional<std::chrono::nanoseconds> longest_poll;
};

// Undefined or null: the defaults. Otherwise an object (ObjectExpected) whose
// pollMicroseconds, unless undefined, is a number (NumberExpected) from 0 to
// kMaxPollMicroseconds (InvalidArg).
Result<ClientOptions> read_client_options(napi_env env, napi_value value);

inline constexpr double kMaxPollMicroseconds = 10'000;

}  // namespace orvane::napi_bindings
