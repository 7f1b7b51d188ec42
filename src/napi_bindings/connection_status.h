#pragma once

#include <node_api.h>

#include "napi_bindings/status_error.h"

namespace orvane::napi_bindings {

// Puts the ConnectionStatus object, a plain object of four numbers, on exports.
Failure export_connection_status(napi_env env, napi_value exports);

}  // namespace orvane::napi_bindings
