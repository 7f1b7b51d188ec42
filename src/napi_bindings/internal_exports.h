#pragma once

#include <node_api.h>

#include "napi_bindings/status_error.h"

namespace orvane::napi_bindings {

// What the package's events entry needs of the add-on beyond the exported class: an
// object of functions (watch, lastFailure, takeStatusChanges, news, stats) kept off the exports'
// keys, under a non-enumerable symbol whose description is "orvane-webtransport internal".
Failure export_internal(napi_env env, napi_value exports);

}  // namespace orvane::napi_bindings
