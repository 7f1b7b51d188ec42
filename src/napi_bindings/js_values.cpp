/*
 * Wraps the Node-API calls that make JavaScript values, so that a caller gets either the value or
 * an error with a fixed message. The single-value makers pass their call as a lambda to one
 * helper, which supplies the out-parameter and checks the status. The array maker needs several
 * calls and checks each itself. Errors are returned, not thrown into JavaScript.
 */
#include "napi_bindings/js_values.h"

#include <fmt/format.h>

namespace orvane::napi_bindings {
namespace {

// make(&value) is one Node-API call that stores the value it makes.
template <class Make>
Result<napi_value> made(Make make, std::string_view message) {
  napi_value value = nullptr;
  if (Failure failure = check(make(&value), message)) return std::move(*failure);
  return value;
}

}  // namespace

// The engine holds one true and one false, as it does one null and one undefined, so these are
// fetched, not created.
Result<napi_value> make_boolean(napi_env env, bool value) {
  return made([&](napi_value* result) { return napi_get_boolean(env, value, result); },
              "Failed to create napi boolean value");
}

Result<napi_value> make_int32(napi_env env, std::int32_t value) {
  return made([&](napi_value* result) { return napi_create_int32(env, value, result); },
              "Failed to create napi number value");
}

Result<napi_value> make_uint32(napi_env env, std::uint32_t value) {
  return made([&](napi_value* result) { return napi_create_uint32(env, value, result); },
              "Failed to create napi number value");
}

// The length is passed because a string_view need not end in a NUL; a NUL inside the text doesn't
// cut it short either.
Result<napi_value> make_string(napi_env env, std::string_view text) {
  return made(
      [&](napi_value* result) {
        return napi_create_string_utf8(env, text.data(), text.size(), result);
      },
      "Failed to create napi string value");
}

Result<napi_value> make_null(napi_env env) {
  return made([&](napi_value* result) { return napi_get_null(env, result); },
              "Failed to create napi null value");
}

Result<napi_value> make_undefined(napi_env env) {
  return made([&](napi_value* result) { return napi_get_undefined(env, result); },
              "Failed to create napi undefined value");
}

StatusError element_error(napi_status status, std::uint32_t index) {
  return StatusError{status, fmt::format("Failed to set element with index `{}`", index)};
}

// Makes two calls per byte, so the bytes 0x00 0xff become [0, 255]. An empty span skips the loop
// and gives an empty Array. On a failure the half-filled Array is left to the garbage collector.
Result<napi_value> make_byte_array(napi_env env, std::span<const std::uint8_t> bytes) {
  napi_value array = nullptr;
  if (Failure failure = check(napi_create_array_with_length(env, bytes.size(), &array),
                              "Failed to create napi Array")) {
    return std::move(*failure);
  }
  for (std::uint32_t i = 0; i < bytes.size(); ++i) {
    napi_value number = nullptr;
    if (Failure failure = check(napi_create_uint32(env, bytes[i], &number),
                                "Failed to convert byte into napi value")) {
      return std::move(*failure);
    }
    const napi_status status = napi_set_element(env, array, i, number);
    if (status != napi_ok) return element_error(status, i);
  }
  return array;
}

}  // namespace orvane::napi_bindings
