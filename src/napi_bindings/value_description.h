#pragma once

#include <node_api.h>

#include <string>

namespace orvane::napi_bindings {

// How an argument of the wrong kind is shown in its error message: a number or a
// boolean as its text, an object as "Object " and its JSON text, a function by its
// name (or "anonymous"), anything else by the name of its type. Whatever JavaScript
// this runs and throws is caught here, so no exception is left pending.
std::string describe_value(napi_env env, napi_value value);

}  // namespace orvane::napi_bindings
