#pragma once

#include <node_api.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "napi_bindings/result.h"

namespace orvane::napi_bindings {

// Results of the methods, each made by its own Node-API call.
Result<napi_value> make_boolean(napi_env env, bool value);
Result<napi_value> make_int32(napi_env env, std::int32_t value);
Result<napi_value> make_uint32(napi_env env, std::uint32_t value);
Result<napi_value> make_string(napi_env env, std::string_view text);
Result<napi_value> make_null(napi_env env);
Result<napi_value> make_undefined(napi_env env);

// A new Array holding each byte as a number.
Result<napi_value> make_byte_array(napi_env env, std::span<const std::uint8_t> bytes);

// Message for an element that could not be stored in an Array.
StatusError element_error(napi_status status, std::uint32_t index);

}  // namespace orvane::napi_bindings
