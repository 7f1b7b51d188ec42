/*
 * Implements the prototype methods of the JavaScript class as thin wrappers around the native
 * client. Each hands run_method its callback info, the number of arguments it takes and a lambda.
 * The lambda receives the unwrapped client in a MethodCall, reads or acts on it, and converts the
 * outcome into a JavaScript value. Having nothing to give, such as no address or no frame, is
 * answered with null and not with an error.
 */
#include "napi_bindings/client_methods.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "client/address_text.h"
#include "napi_bindings/arguments.h"
#include "napi_bindings/frame_buffers.h"
#include "napi_bindings/js_values.h"
#include "napi_bindings/method_call.h"

namespace orvane::napi_bindings {

napi_value client_assigned_ip(napi_env env, napi_callback_info info) {
  return run_method(env, info, 0, [env](MethodCall& call) {
    // Held in a local so that the check and the conversion see the same address, even if it
    // changes in between.
    const std::optional<client::Ipv4Address> address = call.client->assigned_address();
    if (!address) return make_null(env);
    return make_string(env, client::ipv4_address_text(*address));
  });
}

napi_value client_assigned_ip_bytes(napi_env env, napi_callback_info info) {
  return run_method(env, info, 0, [env](MethodCall& call) {
    const std::optional<client::Ipv4Address> address = call.client->assigned_address();
    if (!address) return make_null(env);
    // Gives the bytes of the same address that client_assigned_ip renders as text, with the same
    // null while there is none.
    return make_byte_array(env, *address);
  });
}

napi_value client_connection_attempts(napi_env env, napi_callback_info info) {
  return run_method(env, info, 0, [env](MethodCall& call) {
    return make_uint32(env, call.client->connection_attempts());
  });
}

napi_value client_is_connected(napi_env env, napi_callback_info info) {
  return run_method(env, info, 0, [env](MethodCall& call) {
    return make_boolean(env, call.client->is_connected());
  });
}

napi_value client_is_registered(napi_env env, napi_callback_info info) {
  return run_method(env, info, 0, [env](MethodCall& call) {
    return make_boolean(env, call.client->is_registered());
  });
}

napi_value client_mac_address(napi_env env, napi_callback_info info) {
  return run_method(env, info, 0, [env](MethodCall& call) {
    // Unlike the assigned address, the MAC has no absent state, so there is no null case here or
    // in client_mac_bytes.
    return make_string(env, client::mac_address_text(call.client->mac()));
  });
}

napi_value client_mac_bytes(napi_env env, napi_callback_info info) {
  return run_method(env, info, 0,
                    [env](MethodCall& call) { return make_byte_array(env, call.client->mac()); });
}

napi_value client_recv(napi_env env, napi_callback_info info) {
  return run_method(env, info, 0, [env](MethodCall& call) {
    std::optional<client::Bytes> frame = call.client->recv();
    if (!frame) return make_null(env);
    // The frame is moved on, since nothing here needs it afterwards and a copy would duplicate its
    // bytes.
    return make_frame_buffer(env, std::move(*frame));
  });
}

napi_value client_recv_all(napi_env env, napi_callback_info info) {
  return run_method(env, info, 0, [env](MethodCall& call) {
    return make_frame_array(env, call.client->recv_all());
  });
}

napi_value client_send(napi_env env, napi_callback_info info) {
  // The return type is spelled out because one path returns a StatusError and the other a Result,
  // which a lambda cannot deduce. The count of 1 is for the Buffer, found in call.argument.
  return run_method(env, info, 1, [env](MethodCall& call) -> Result<napi_value> {
    Result<BufferArgument> buffer = read_buffer(env, call.argument);
    if (!buffer.ok()) return buffer.error();
    const bool queued = call.client->send(buffer.value().bytes);
    // The reference must outlast send, which reads the Buffer's memory in place through the span.
    // The answer is kept in a local so that the reference can go before the result is built.
    buffer.value().reference.release();
    // A frame the client does not queue yields false, not an exception; only an unreadable
    // argument throws.
    return make_boolean(env, queued);
  });
}

napi_value client_shutdown(napi_env env, napi_callback_info info) {
  return run_method(env, info, 0, [env](MethodCall& call) {
    call.client->shutdown();
    return make_undefined(env);
  });
}

napi_value client_status(napi_env env, napi_callback_info info) {
  return run_method(env, info, 0, [env](MethodCall& call) {
    // Scripts see the bare number, so renumbering the status values would change what they
    // receive.
    return make_int32(env, static_cast<std::int32_t>(call.client->status()));
  });
}

}  // namespace orvane::napi_bindings
