/*
 * Turns a failed status and its message into a JavaScript Error, taking the error code from a
 * table of names. Throwing here only leaves an exception pending in the environment: the C++
 * function returns normally, and JavaScript sees the exception once the native callback has
 * returned.
 */
#include "napi_bindings/status_error.h"

#include <array>

namespace orvane::napi_bindings {
namespace {

// Indexed by napi_status, napi_ok to napi_no_external_buffers_allowed.
constexpr std::array<const char*, 23> kStatusNames = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};
// Ties the table's size to the enum: with 23 rows the last status has to be 22. The order of the
// rows isn't checked, so it must follow the enum.
static_assert(napi_no_external_buffers_allowed == kStatusNames.size() - 1);

}  // namespace

const char* status_name(napi_status status) {
  // As unsigned, a negative status becomes a huge index, so one comparison covers both ends: 22
  // gives the last name, 23 gives "Unknown".
  const auto index = static_cast<unsigned>(status);
  return index < kStatusNames.size() ? kStatusNames[index] : "Unknown";
}

void throw_status_error(napi_env env, const StatusError& error) {
  // The JavaScript exception that made the call fail is the one the caller sees.
  if (error.status == napi_pending_exception) return;

  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    // Cleared first because napi_throw refuses to work while an exception is pending.
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) napi_throw(env, exception);
    return;
  }

  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value js_error = nullptr;
  if (napi_create_string_utf8(env, status_name(error.status), NAPI_AUTO_LENGTH, &code) != napi_ok ||
      napi_create_string_utf8(env, error.message.data(), error.message.size(), &message) !=
          napi_ok ||
      napi_create_error(env, code, message, &js_error) != napi_ok) {
    return;
  }
  napi_throw(env, js_error);
}

}  // namespace orvane::napi_bindings
