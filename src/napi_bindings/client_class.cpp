#include "napi_bindings/client_class.h"

#include <array>
#include <string_view>

#include "napi_bindings/client_methods.h"

namespace orvane::napi_bindings {
namespace {

constexpr std::string_view kClassName = "WebTransportClient";
constexpr char kClassFailure[] =
    "Failed to register class `WebTransportClient` generate by struct `WebTransportClient`";

struct Method {
  const char* name;
  napi_callback callback;
};

// In ascending order of their names, the order in which they appear on the prototype.
constexpr std::array kMethods = {
    Method{"assignedIp", client_assigned_ip},
    Method{"assignedIpBytes", client_assigned_ip_bytes},
    Method{"connectionAttempts", client_connection_attempts},
    Method{"isConnected", client_is_connected},
    Method{"isRegistered", client_is_registered},
    Method{"macAddress", client_mac_address},
    Method{"macBytes", client_mac_bytes},
    Method{"recv", client_recv},
    Method{"recvAll", client_recv_all},
    Method{"send", client_send},
    Method{"shutdown", client_shutdown},
    Method{"status", client_status},
};

constexpr auto kMethodAttributes =
    static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);

// The methods are put on the prototype as plain functions rather than passed to
// napi_define_class: there V8 would check the receiver itself and answer a foreign
// `this` with a bare TypeError before the method runs, instead of the method's own
// unwrap error. The property table JavaScript sees is the same.
Failure define_prototype_methods(napi_env env, napi_value constructor) {
  napi_value prototype = nullptr;
  if (Failure failure = check(napi_get_named_property(env, constructor, "prototype", &prototype),
                              kClassFailure)) {
    return failure;
  }
  std::array<napi_property_descriptor, kMethods.size()> descriptors{};
  for (std::size_t i = 0; i < kMethods.size(); ++i) {
    napi_value function = nullptr;
    if (Failure failure = check(napi_create_function(env, kMethods[i].name, NAPI_AUTO_LENGTH,
                                                     kMethods[i].callback, nullptr, &function),
                                kClassFailure)) {
      return failure;
    }
    descriptors[i] = {kMethods[i].name, nullptr,  nullptr,           nullptr,
                      nullptr,          function, kMethodAttributes, nullptr};
  }
  return check(napi_define_properties(env, prototype, descriptors.size(), descriptors.data()),
               kClassFailure);
}

}  // namespace

Failure export_client_class(napi_env env, napi_value exports) {
  napi_value constructor = nullptr;
  if (Failure failure =
          check(napi_define_class(env, kClassName.data(), kClassName.size(), construct_client,
                                  nullptr, 0, nullptr, &constructor),
                kClassFailure)) {
    return failure;
  }
  if (Failure failure = define_prototype_methods(env, constructor)) return failure;
  return check(napi_set_named_property(env, exports, "WebTransportClient", constructor),
               kClassFailure);
}

}  // namespace orvane::napi_bindings
