#pragma once

#include <node_api.h>

namespace orvane::napi_bindings {

// Marks the objects this module's constructor wrapped, so that a method called with
// an object that some other add-on wrapped never takes that object's native pointer
// for a client.
inline constexpr napi_type_tag kClientTypeTag = {0x6f7276616e655754ull, 0x8d3c51e2a4f7b619ull};

}  // namespace orvane::napi_bindings
