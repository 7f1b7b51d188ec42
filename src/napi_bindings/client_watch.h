#pragma once

#include <node_api.h>

namespace orvane::napi_bindings {

// watch(client, callback): calls callback on the JavaScript thread, without arguments, soon
// after the client's worker has queued a frame, changed the status or recorded a failure;
// news that comes while a call is pending joins it. Returns control(action): 0 ends the
// watch, 1 lets it hold the process open (as a libuv handle does), 2 stops that, which is
// how it starts. Collecting the control function ends the watch too.
napi_value watch_client(napi_env env, napi_callback_info info);

}  // namespace orvane::napi_bindings
