#pragma once

#include <node_api.h>

#include <vector>

#include "client/client_shared.h"
#include "napi_bindings/result.h"

namespace orvane::napi_bindings {

// A Buffer over the frame's own bytes, freed when the Buffer is collected; a copy
// only where the host allows no external buffers. An empty frame is an empty Buffer.
Result<napi_value> make_frame_buffer(napi_env env, client::Bytes frame);

// An Array of Buffers in the order of frames. On a failure, the frames not yet
// converted are dropped with the Array.
Result<napi_value> make_frame_array(napi_env env, std::vector<client::Bytes> frames);

}  // namespace orvane::napi_bindings
