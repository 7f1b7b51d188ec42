#pragma once

#include <node_api.h>

#include <cstddef>

#include "client/client.h"
#include "napi_bindings/result.h"

namespace orvane::napi_bindings {

// What every method starts from: the client behind `this` and, for a method that
// reads one, its argument (undefined when none was passed).
struct MethodCall {
  client::Client* client;
  napi_value argument;
};

// The client that this module's constructor wrapped into `object`.
Result<client::Client*> unwrap_client(napi_env env, napi_value object);

// Reads up to argument_count (0 or 1) arguments and unwraps `this`.
Result<MethodCall> begin_method(napi_env env, napi_callback_info info, std::size_t argument_count);

// Runs body(MethodCall&) -> Result<napi_value> after the common steps and hands its
// value to Node-API, or throws what went wrong.
template <class Body>
napi_value run_method(napi_env env, napi_callback_info info, std::size_t argument_count,
                      Body&& body) {
  Result<MethodCall> call = begin_method(env, info, argument_count);
  if (!call.ok()) return fail(env, call.error());
  return finish(env, body(call.value()));
}

}  // namespace orvane::napi_bindings
