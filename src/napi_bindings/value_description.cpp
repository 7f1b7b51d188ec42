/*
 * Renders a JavaScript value as short text for a message. The type is read first and picks a
 * helper; a helper that gets no text returns an empty optional, and its caller falls back to a
 * fixed word. Some helpers can run user code (a toJSON, a getter) that throws. They leave that
 * exception pending, and the entry point clears it once at the end.
 */
#include "napi_bindings/value_description.h"

#include <optional>
#include <string_view>

namespace orvane::napi_bindings {
namespace {

const char* type_name(napi_valuetype type) {
  switch (type) {
    case napi_undefined:
      return "Undefined";
    case napi_null:
      return "Null";
    case napi_boolean:
      return "Boolean";
    case napi_number:
      return "Number";
    case napi_string:
      return "String";
    case napi_symbol:
      return "Symbol";
    case napi_object:
      return "Object";
    case napi_function:
      return "Function";
    case napi_external:
      return "External";
    case napi_bigint:
      return "BigInt";
  }
  // With no default label above, a compiler can warn about an enumerator that has no case.
  return "Unknown";
}

bool exception_pending(napi_env env) {
  bool pending = false;
  return napi_is_exception_pending(env, &pending) == napi_ok && pending;
}

void clear_exception(napi_env env) {
  if (!exception_pending(env)) return;
  napi_value ignored = nullptr;
  napi_get_and_clear_last_exception(env, &ignored);
}

// The first call measures and the second copies. For "abc" the length is 3 and the buffer 4 bytes,
// as Node-API also writes a NUL, which the resize drops. A value that isn't a string gives
// nothing.
std::optional<std::string> string_value(napi_env env, napi_value value) {
  std::size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return std::nullopt;
  std::string text(length + 1, '\0');
  if (napi_get_value_string_utf8(env, value, text.data(), text.size(), &length) != napi_ok) {
    return std::nullopt;
  }
  text.resize(length);
  return text;
}

// Converts as String(value) does, so NaN stays "NaN" where JSON would give null.
std::optional<std::string> coerced_text(napi_env env, napi_value value) {
  napi_value text = nullptr;
  if (napi_coerce_to_string(env, value, &text) != napi_ok) return std::nullopt;
  return string_value(env, text);
}

// JSON.stringify(value); nothing when it throws or gives no text (a cycle, a BigInt,
// a toJSON answering undefined).
std::optional<std::string> json_text(napi_env env, napi_value value) {
  napi_value global = nullptr;
  napi_value json = nullptr;
  napi_value stringify = nullptr;
  napi_value text = nullptr;
  // The chain stops at the first failure, so no later call is handed a value that was never made.
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "JSON", &json) != napi_ok ||
      napi_get_named_property(env, json, "stringify", &stringify) != napi_ok ||
      napi_call_function(env, json, stringify, 1, &value, &text) != napi_ok) {
    return std::nullopt;
  }
  return string_value(env, text);
}

// A class can replace name with a static member that isn't a string, and an arrow function passed
// directly has an empty one; both end as "anonymous".
std::string function_name(napi_env env, napi_value function) {
  napi_value name = nullptr;
  std::optional<std::string> text;
  if (napi_get_named_property(env, function, "name", &name) == napi_ok) {
    text = string_value(env, name);
  }
  return text && !text->empty() ? *text : "anonymous";
}

// For example, 42 gives "42" and {a: 1} gives "Object {"a":1}". A string gives only "String", so
// its content isn't shown.
std::string describe(napi_env env, napi_value value, napi_valuetype type) {
  switch (type) {
    case napi_number:
    case napi_boolean:
      return coerced_text(env, value).value_or(type_name(type));
    case napi_object: {
      const std::optional<std::string> json = json_text(env, value);
      return json ? "Object " + *json : "Object";
    }
    case napi_function:
      return function_name(env, value);
    default:
      return type_name(type);
  }
}

}  // namespace

std::string describe_value(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return "Unknown";
  // With an exception already pending no JavaScript can run, and it is not ours to clear.
  if (exception_pending(env)) return type_name(type);
  std::string description = describe(env, value, type);
  // None was pending before describe ran, so one found now came from it.
  clear_exception(env);
  return description;
}

}  // namespace orvane::napi_bindings
