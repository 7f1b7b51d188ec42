/*
 * Reads the constructor's optional settings object into ClientOptions. The object's own type is
 * settled first, then its one property is fetched, checked and converted to nanoseconds. Absent
 * settings stay empty, so the constructor can supply the default.
 */
#include "napi_bindings/client_options.h"

#include <fmt/format.h>

#include <cmath>

#include "napi_bindings/value_description.h"

namespace orvane::napi_bindings {
namespace {

// On failure this returns napi_undefined, which looks like an absent value, so callers must test
// status before the type.
napi_valuetype type_of(napi_env env, napi_value value, napi_status& status) {
  napi_valuetype type = napi_undefined;
  status = napi_typeof(env, value, &type);
  return type;
}

Result<std::optional<std::chrono::nanoseconds>> read_poll(napi_env env, napi_value options) {
  napi_value value = nullptr;
  napi_status status = napi_get_named_property(env, options, "pollMicroseconds", &value);
  if (status != napi_ok) return StatusError{status, "Failed to read `pollMicroseconds`"};
  const napi_valuetype type = type_of(env, value, status);
  if (status != napi_ok) return StatusError{status, "Failed to read `pollMicroseconds`"};
  // Only undefined counts as absent here. A null property goes on to the number conversion and is
  // refused, although null in place of the whole options object means the defaults.
  if (type == napi_undefined) return std::optional<std::chrono::nanoseconds>();
  double micros = 0;
  status = napi_get_value_double(env, value, &micros);
  if (status != napi_ok) {
    return StatusError{status, fmt::format("`pollMicroseconds` must be a number, not `{}`",
                                           describe_value(env, value))};
  }
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // Both bounds are allowed.
  if (!(micros >= 0 && micros <= kMaxPollMicroseconds)) {
    return StatusError{napi_invalid_arg,
                       fmt::format("`pollMicroseconds` must be from 0 to {}, not {}",
                                   kMaxPollMicroseconds, micros)};
  }
  // Fractions of a microsecond count, rounded to whole nanoseconds: 2.5 gives 2500 ns, and 0.0004
  // gives 0.
  return std::optional(std::chrono::nanoseconds(std::llround(micros * 1000)));
}

}  // namespace

Result<ClientOptions> read_client_options(napi_env env, napi_value value) {
  napi_status status = napi_ok;
  const napi_valuetype type = type_of(env, value, status);
  if (status != napi_ok) return StatusError{status, "Failed to read the options"};
  if (type == napi_undefined || type == napi_null) return ClientOptions{};
  // A function is refused, as napi_typeof reports it separately, while an array passes as an
  // object.
  if (type != napi_object) {
    return StatusError{napi_object_expected, fmt::format("The options must be an object, not `{}`",
                                                         describe_value(env, value))};
  }
  Result<std::optional<std::chrono::nanoseconds>> poll = read_poll(env, value);
  if (!poll.ok()) return poll.error();
  return ClientOptions{.longest_poll = poll.value()};
}

}  // namespace orvane::napi_bindings
