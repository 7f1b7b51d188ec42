/*
 * Gathers native callbacks as function properties of one plain object and attaches that object to
 * exports under a new symbol. Exports is touched only by the last call, so an earlier failure
 * leaves it as it was. All steps share one message, so only the status tells their failures apart.
 */
#include "napi_bindings/internal_exports.h"

#include <array>

#include "napi_bindings/client_insight.h"
#include "napi_bindings/client_watch.h"

namespace orvane::napi_bindings {

Failure export_internal(napi_env env, napi_value exports) {
  constexpr char kFailure[] = "Failed to register the internal functions";
  napi_value internal = nullptr;
  if (Failure failure = check(napi_create_object(env, &internal), kFailure)) return failure;
  struct Function {
    const char* name;
    napi_callback callback;
  };
  // Each name serves twice: as the property key and as the function's own name.
  constexpr std::array kFunctions = {
      Function{"watch", watch_client}, Function{"lastFailure", client_last_failure},
      Function{"takeStatusChanges", client_take_status_changes}, Function{"news", client_news},
      Function{"stats", client_stats}};
  for (const Function& entry : kFunctions) {
    napi_value function = nullptr;
    if (Failure failure = check(napi_create_function(env, entry.name, NAPI_AUTO_LENGTH,
                                                     entry.callback, nullptr, &function),
                                kFailure)) {
      return failure;
    }
    if (Failure failure =
            check(napi_set_named_property(env, internal, entry.name, function), kFailure)) {
      return failure;
    }
  }
  napi_value description = nullptr;
  if (Failure failure = check(napi_create_string_utf8(env, "orvane-webtransport internal",
                                                      NAPI_AUTO_LENGTH, &description),
                              kFailure)) {
    return failure;
  }
  // Unlike Symbol.for, this makes a different symbol on each call, so JavaScript can't recreate it
  // from the description and has to search the symbols of exports for it.
  napi_value key = nullptr;
  if (Failure failure = check(napi_create_symbol(env, description, &key), kFailure)) {
    return failure;
  }
  // napi_default: not enumerable, not writable, not configurable.
  const napi_property_descriptor property = {nullptr, key,      nullptr,      nullptr,
                                             nullptr, internal, napi_default, nullptr};
  // With utf8name null, the symbol is the key; with method, getter and setter null, this is a data
  // property holding the object.
  return check(napi_define_properties(env, exports, 1, &property), kFailure);
}

}  // namespace orvane::napi_bindings
