/*
 * Answers questions about a client's failures, status changes and traffic through free functions
 * that take the client as their first argument, not as `this`. Each one unwraps that argument
 * through client_argument, throws if that fails, then reads the client and builds fresh JavaScript
 * values from what it found. The object results go through make_object, which is also where a
 * value that could not be created comes to light.
 */
#include "napi_bindings/client_insight.h"

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "napi_bindings/js_values.h"
#include "napi_bindings/method_call.h"

namespace orvane::napi_bindings {
namespace {

// One property for make_object. The value is created before make_object runs, so it may be null if
// its creation failed.
struct Field {
  const char* name;
  napi_value value;
};

Result<napi_value> make_object(napi_env env, std::initializer_list<Field> fields) {
  napi_value object = nullptr;
  if (Failure failure = check(napi_create_object(env, &object), "Failed to create napi object")) {
    return std::move(*failure);
  }
  for (const Field& field : fields) {
    // A null value left by number or string is refused by napi_set_named_property, so a failed
    // creation surfaces here as an error instead of as a missing property.
    if (Failure failure = check(napi_set_named_property(env, object, field.name, field.value),
                                "Failed to set a property")) {
      return std::move(*failure);
    }
  }
  return object;
}

// Counts stay exact up to 2^53, far beyond what a client reaches.
napi_value number(napi_env env, double value) {
  napi_value result = nullptr;
  // The status is not looked at: on failure the result stays null, and make_object reports it when
  // it sets the property.
  napi_create_double(env, value, &result);
  return result;
}

napi_value string(napi_env env, std::string_view text) {
  napi_value result = nullptr;
  napi_create_string_utf8(env, text.data(), text.size(), &result);
  return result;
}

Result<client::Client*> client_argument(napi_env env, napi_callback_info info) {
  std::size_t count = 1;
  // When the script passes nothing, Node-API fills this with undefined, so unwrap_client gets a
  // real value to judge in either case.
  napi_value argument = nullptr;
  if (napi_status status = napi_get_cb_info(env, info, &count, &argument, nullptr, nullptr);
      status != napi_ok) {
    return StatusError{status, "Failed to initialize napi function call."};
  }
  return unwrap_client(env, argument);
}

}  // namespace

napi_value client_last_failure(napi_env env, napi_callback_info info) {
  Result<client::Client*> client = client_argument(env, info);
  if (!client.ok()) return fail(env, client.error());
  // Read once into a local, so that code, message and serial describe the same failure even if a
  // newer one is recorded meanwhile.
  const auto failure = client.value()->last_failure();
  if (!failure) return finish(env, make_null(env));
  return finish(env, make_object(env, {{"code", string(env, failure->code)},
                                       {"message", string(env, failure->text)},
                                       {"serial", number(env, double(failure->serial))}}));
}

napi_value client_take_status_changes(napi_env env, napi_callback_info info) {
  Result<client::Client*> client = client_argument(env, info);
  if (!client.ok()) return fail(env, client.error());
  // Taken only after the argument has proved to be a client, so a call with a wrong argument uses
  // up no changes.
  const std::vector<std::int32_t> changes = client.value()->take_status_changes();
  napi_value array = nullptr;
  if (Failure failure = check(napi_create_array_with_length(env, changes.size(), &array),
                              "Failed to create napi Array")) {
    return fail(env, *failure);
  }
  // The index is 32 bits wide because napi_set_element takes a uint32_t. Elements keep the order
  // of the vector, and the first one that fails ends the call with an error naming its index.
  for (std::uint32_t i = 0; i < changes.size(); ++i) {
    Result<napi_value> value = make_int32(env, changes[i]);
    if (!value.ok()) return fail(env, value.error());
    if (napi_status status = napi_set_element(env, array, i, value.value()); status != napi_ok) {
      return fail(env, element_error(status, i));
    }
  }
  return array;
}

napi_value client_news(napi_env env, napi_callback_info info) {
  Result<client::Client*> client = client_argument(env, info);
  if (!client.ok()) return fail(env, client.error());
  // Passed as a double, so JavaScript gets a plain number and not a BigInt, and can compare it
  // with an earlier reading by ===.
  return number(env, double(client.value()->news()));
}

napi_value client_stats(napi_env env, napi_callback_info info) {
  Result<client::Client*> client = client_argument(env, info);
  if (!client.ok()) return fail(env, client.error());
  const client::ClientStats& stats = client.value()->stats();
  const auto count = [&](const client::ClientStats::Counter& counter) {
    // Relaxed loads suffice because each counter stands alone. The object is therefore not a
    // snapshot of one instant: related counters, such as frames and bytes, may be slightly out of
    // step with each other.
    return number(env, double(counter.load(std::memory_order_relaxed)));
  };
  // The nanosecond values are cast to double before dividing by this, so fractions survive:
  // 2,500,000 ns becomes 2.5 ms.
  constexpr double kNanosPerMilli = 1e6;
  return finish(
      env,
      make_object(
          env, {{"framesIn", count(stats.frames_in)},
                {"bytesIn", count(stats.bytes_in)},
                {"framesOut", count(stats.frames_out)},
                {"bytesOut", count(stats.bytes_out)},
                {"framesRefused", count(stats.frames_refused)},
                {"reassemblies", count(stats.reassemblies)},
                {"framesGivenUp", count(stats.frames_given_up)},
                {"sessions", count(stats.sessions)},
                {"reconnects", count(stats.reconnects)},
                {"connectedMs", number(env, double(stats.time_connected_nanos()) / kNanosPerMilli)},
                {"smoothedRttMs",
                 number(env, double(stats.smoothed_rtt_nanos.load(std::memory_order_relaxed)) /
                                 kNanosPerMilli)},
                {"packetsDroppedUnread", count(stats.packets_dropped_unread)},
                {"datagramsDroppedUnread", count(stats.datagrams_dropped_unread)}}));
}

}  // namespace orvane::napi_bindings
