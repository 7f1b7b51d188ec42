#pragma once

#include <node_api.h>

#include "napi_bindings/status_error.h"

namespace orvane::napi_bindings {

// Defines the WebTransportClient class, its constructor and its twelve prototype
// methods, and puts it on exports.
Failure export_client_class(napi_env env, napi_value exports);

}  // namespace orvane::napi_bindings
