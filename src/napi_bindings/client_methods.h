/*
 * Declares the native callbacks that client_class.cpp binds to the JavaScript class. The
 * constructor goes to napi_define_class, while the others become plain functions on the prototype
 * and so must check their own receiver. A new method needs a declaration here and an entry in
 * kMethods there.
 */
#pragma once

#include <node_api.h>

namespace orvane::napi_bindings {

// The Node-API callbacks behind the class, one per JavaScript member.
napi_value construct_client(napi_env env, napi_callback_info info);

napi_value client_assigned_ip(napi_env env, napi_callback_info info);
napi_value client_assigned_ip_bytes(napi_env env, napi_callback_info info);
napi_value client_connection_attempts(napi_env env, napi_callback_info info);
napi_value client_is_connected(napi_env env, napi_callback_info info);
napi_value client_is_registered(napi_env env, napi_callback_info info);
napi_value client_mac_address(napi_env env, napi_callback_info info);
napi_value client_mac_bytes(napi_env env, napi_callback_info info);
napi_value client_recv(napi_env env, napi_callback_info info);
napi_value client_recv_all(napi_env env, napi_callback_info info);
napi_value client_send(napi_env env, napi_callback_info info);
napi_value client_shutdown(napi_env env, napi_callback_info info);
napi_value client_status(napi_env env, napi_callback_info info);

}  // namespace orvane::napi_bindings
