#include <node_api.h>

#include "napi_bindings/client_class.h"
#include "napi_bindings/connection_status.h"
#include "napi_bindings/environment_clients.h"
#include "napi_bindings/internal_exports.h"
#include "napi_bindings/status_error.h"

using orvane::napi_bindings::Failure;

// The add-on's entry point, run once for every JavaScript environment that loads it.
// A failing step throws and the next one still runs; the first error thrown is the
// one the loading code receives.
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  if (Failure failure = orvane::napi_bindings::export_connection_status(env, exports)) {
    orvane::napi_bindings::throw_status_error(env, *failure);
  }
  if (Failure failure = orvane::napi_bindings::export_client_class(env, exports)) {
    orvane::napi_bindings::throw_status_error(env, *failure);
  }
  // Kept off the exports' keys: only the package's events entry looks for it.
  if (Failure failure = orvane::napi_bindings::export_internal(env, exports)) {
    orvane::napi_bindings::throw_status_error(env, *failure);
  }
  if (Failure failure = orvane::napi_bindings::check(
          orvane::napi_bindings::install_environment_clients(env),
          "Failed to set up the stopping of clients at environment teardown")) {
    orvane::napi_bindings::throw_status_error(env, *failure);
  }
  return exports;
}
