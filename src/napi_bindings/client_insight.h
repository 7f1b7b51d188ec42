#pragma once

#include <node_api.h>

namespace orvane::napi_bindings {

// lastFailure(client): { code, message, serial } of the latest failed attempt or lost
// session, or null before any.
napi_value client_last_failure(napi_env env, napi_callback_info info);

// takeStatusChanges(client): the statuses the worker went through since the last call,
// in order, while a watch is on; an Array of numbers.
napi_value client_take_status_changes(napi_env env, napi_callback_info info);

// news(client): a number that moves on every status change and failure.
napi_value client_news(napi_env env, napi_callback_info info);

// stats(client): a fresh object of the client's counters (see client::ClientStats).
napi_value client_stats(napi_env env, napi_callback_info info);

}  // namespace orvane::napi_bindings
