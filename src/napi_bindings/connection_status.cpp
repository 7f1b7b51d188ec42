/*
 * Gives JavaScript a counterpart of the native status enum: a table pairs each name with its
 * enumerator, and one loop turns the rows into number properties of a fresh object. That object is
 * put on exports last, so a failure part-way leaves exports without it. The first failing call
 * ends the work and its error is returned, not thrown.
 */
#include "napi_bindings/connection_status.h"

#include <array>
#include <cstdint>

#include "client/client_shared.h"

namespace orvane::napi_bindings {
namespace {

struct Member {
  const char* name;
  client::ConnectionStatus value;
};

// The numbers come from the enumerators themselves, so renumbering the native enum carries over. A
// new enumerator needs its own row.
constexpr std::array kMembers = {
    Member{"Disconnected", client::ConnectionStatus::Disconnected},
    Member{"Connecting", client::ConnectionStatus::Connecting},
    Member{"Connected", client::ConnectionStatus::Connected},
    Member{"Error", client::ConnectionStatus::Error},
};

}  // namespace

Failure export_connection_status(napi_env env, napi_value exports) {
  napi_value enumeration = nullptr;
  if (Failure failure =
          check(napi_create_object(env, &enumeration), "Failed to create napi object")) {
    return failure;
  }
  for (const Member& member : kMembers) {
    napi_value number = nullptr;
    if (Failure failure =
            check(napi_create_int32(env, static_cast<std::int32_t>(member.value), &number),
                  "Failed to convert integer into napi value")) {
      return failure;
    }
    if (Failure failure = check(napi_set_named_property(env, enumeration, member.name, number),
                                "Failed to defined enum `ConnectionStatus`")) {
      return failure;
    }
  }
  return check(napi_set_named_property(env, exports, "ConnectionStatus", enumeration),
               "Failed to register export `ConnectionStatus`");
}

}  // namespace orvane::napi_bindings
