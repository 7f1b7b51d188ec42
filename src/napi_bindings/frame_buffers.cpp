/*
 * Turns byte vectors into Node Buffers, lending the vector's memory to JavaScript instead of
 * copying it where the host permits. The array maker sends each frame through the single-frame
 * maker, so both share one rule on who frees the bytes.
 */
#include "napi_bindings/frame_buffers.h"

#include <cstdint>
#include <memory>
#include <utility>

#include "napi_bindings/js_values.h"

namespace orvane::napi_bindings {
namespace {

constexpr char kBufferFailure[] = "Failed to create napi buffer";

// The hint is the heap-allocated vector and data merely points into it, so deleting the vector
// frees the bytes too.
void free_frame(napi_env /*env*/, void* /*data*/, void* hint) {
  std::unique_ptr<client::Bytes> frame(static_cast<client::Bytes*>(hint));
}

Result<napi_value> make_empty_buffer(napi_env env) {
  napi_value buffer = nullptr;
  void* data = nullptr;
  if (Failure failure = check(napi_create_buffer(env, 0, &data, &buffer), kBufferFailure)) {
    return std::move(*failure);
  }
  return buffer;
}

Result<napi_value> make_buffer_copy(napi_env env, const client::Bytes& frame) {
  napi_value buffer = nullptr;
  void* data = nullptr;
  if (Failure failure =
          check(napi_create_buffer_copy(env, frame.size(), frame.data(), &data, &buffer),
                kBufferFailure)) {
    return std::move(*failure);
  }
  return buffer;
}

}  // namespace

Result<napi_value> make_frame_buffer(napi_env env, client::Bytes frame) {
  // An empty vector has no bytes to lend, and its data() may be null.
  if (frame.empty()) return make_empty_buffer(env);

  // Moving the vector to the heap gives it an address that outlives this call; the finaliser
  // receives that address as its hint.
  auto owned = std::make_unique<client::Bytes>(std::move(frame));
  napi_value buffer = nullptr;
  const napi_status status = napi_create_external_buffer(env, owned->size(), owned->data(),
                                                         free_frame, owned.get(), &buffer);
  // The status decides who frees the vector: after release() it is the finaliser, otherwise owned
  // deletes it on return. Mixing the two up would free it twice or not at all.
  switch (status) {
    case napi_ok:
      owned.release();  // the Buffer's finaliser frees it
      return buffer;
    case napi_no_external_buffers_allowed:
      return make_buffer_copy(env, *owned);  // the frame goes when this returns
    case napi_pending_exception:
    case napi_invalid_arg:
      // Refused before the host took the frame.
      return StatusError{status, kBufferFailure};
    default:
      // The host calls the finaliser even when it fails to make the Buffer, so the
      // frame is its to free.
      owned.release();
      return StatusError{status, kBufferFailure};
  }
}

Result<napi_value> make_frame_array(napi_env env, std::vector<client::Bytes> frames) {
  napi_value array = nullptr;
  if (Failure failure = check(napi_create_array_with_length(env, frames.size(), &array),
                              "Failed to create napi Array")) {
    return std::move(*failure);
  }
  for (std::uint32_t i = 0; i < frames.size(); ++i) {
    Result<napi_value> buffer = make_frame_buffer(env, std::move(frames[i]));
    if (!buffer.ok()) return buffer.error();
    const napi_status status = napi_set_element(env, array, i, buffer.value());
    // The Buffer that could not be stored already has charge of its frame, which goes when the
    // Buffer is collected.
    if (status != napi_ok) return element_error(status, i);
  }
  return array;
}

}  // namespace orvane::napi_bindings
