#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "napi_bindings/result.h"
#include "napi_bindings/scoped_reference.h"

namespace orvane::napi_bindings {

// A JavaScript string as UTF-8; any other value fails with StringExpected and a
// message showing the value.
Result<std::string> read_text(napi_env env, napi_value value);

// Nothing for undefined and null, otherwise read_text.
Result<std::optional<std::string>> read_optional_text(napi_env env, napi_value value);

// A Buffer's bytes, read in place: they stay valid while the reference is held.
struct BufferArgument {
  ScopedReference reference;
  std::span<const std::uint8_t> bytes;
};

Result<BufferArgument> read_buffer(napi_env env, napi_value value);

}  // namespace orvane::napi_bindings
