/*
 * Turns JavaScript arguments into native values and hands failures back as a StatusError, leaving
 * it to the caller to throw. Text is copied out, so it outlives the call. A Buffer is only
 * borrowed: its bytes travel together with a reference that the caller gives up when done.
 */
#include "napi_bindings/arguments.h"

#include <fmt/format.h>

#include <utility>

#include "napi_bindings/value_description.h"

namespace orvane::napi_bindings {
namespace {

StatusError not_a_string(napi_env env, napi_status status, napi_value value) {
  return StatusError{
      status, fmt::format("Failed to convert `{}` into a string", describe_value(env, value))};
}

}  // namespace

Result<std::string> read_text(napi_env env, napi_value value) {
  std::size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return not_a_string(env, status, value);

  // The first call reports the length without the terminator, but the second writes one as well.
  // For "abc" the length is 3, the buffer takes 4 bytes, and the resize below cuts it back to 3.
  std::string text(length + 1, '\0');
  status = napi_get_value_string_utf8(env, value, text.data(), text.size(), &length);
  if (status != napi_ok) return not_a_string(env, status, value);
  text.resize(length);
  return text;
}

Result<std::optional<std::string>> read_optional_text(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  const napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) {
    return StatusError{status, "Failed to read the value as an optional value"};
  }
  // An omitted argument arrives as undefined and so counts as absent. An empty string does not: it
  // comes back as a present, empty text.
  if (type == napi_undefined || type == napi_null) return std::optional<std::string>();

  Result<std::string> text = read_text(env, value);
  if (!text.ok()) return text.error();
  return std::optional<std::string>(std::move(text.value()));
}

Result<BufferArgument> read_buffer(napi_env env, napi_value value) {
  napi_ref handle = nullptr;
  napi_status status = napi_create_reference(env, value, 1, &handle);
  if (status != napi_ok) return StatusError{status, "Failed to create reference from Buffer"};
  ScopedReference reference(env, handle);

  void* data = nullptr;
  std::size_t length = 0;
  status = napi_get_buffer_info(env, value, &data, &length);
  if (status != napi_ok) {
    // An ordinary object can get past napi_create_reference and fail only here, so the reference
    // just made has to be given up before returning.
    reference.delete_only();
    return StatusError{status, "Failed to get Buffer pointer and length"};
  }
  // An empty Buffer may report any pointer at all.
  const std::span<const std::uint8_t> bytes =
      length == 0 ? std::span<const std::uint8_t>()
                  : std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), length);
  return BufferArgument{std::move(reference), bytes};
}

}  // namespace orvane::napi_bindings
