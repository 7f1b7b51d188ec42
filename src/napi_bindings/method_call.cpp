/*
 * Does what a native method needs before its own work: reads the argument and the receiver, then
 * checks that the receiver wraps one of this module's clients before its native pointer is used.
 * Errors are returned for the caller to throw.
 */
#include "napi_bindings/method_call.h"

#include "napi_bindings/client_type_tag.h"

namespace orvane::napi_bindings {

Result<MethodCall> begin_method(napi_env env, napi_callback_info info, std::size_t argument_count) {
  napi_value argument = nullptr;
  napi_value self = nullptr;
  // Goes in as the number of slots and comes out as the number of arguments passed. There is one
  // slot, so a larger argument_count would write past it.
  std::size_t count = argument_count;
  napi_status status =
      napi_get_cb_info(env, info, &count, argument_count > 0 ? &argument : nullptr, &self, nullptr);
  if (status != napi_ok) return StatusError{status, "Failed to initialize napi function call."};
  Result<client::Client*> client = unwrap_client(env, self);
  if (!client.ok()) return client.error();
  return MethodCall{client.value(), argument};
}

Result<client::Client*> unwrap_client(napi_env env, napi_value object) {
  const auto not_a_client = [](napi_status failed) {
    return StatusError{
        failed,
        "Failed to unwrap exclusive reference of `WebTransportClient` type from napi value"};
  };
  void* native = nullptr;
  napi_status status = napi_unwrap(env, object, &native);
  if (status != napi_ok) return not_a_client(status);
  // Wrapped, but perhaps by another add-on.
  bool tagged = false;
  status = napi_check_object_type_tag(env, object, &kClientTypeTag, &tagged);
  if (status != napi_ok) return not_a_client(status);
  // The unwrap itself succeeded, so a status has to be supplied here. Only the tag makes the cast
  // below valid.
  if (!tagged) return not_a_client(napi_invalid_arg);
  return static_cast<client::Client*>(native);
}

}  // namespace orvane::napi_bindings
