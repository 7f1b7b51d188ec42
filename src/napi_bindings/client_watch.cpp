#include "napi_bindings/client_watch.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "napi_bindings/method_call.h"
#include "napi_bindings/threadsafe_function.h"

namespace orvane::napi_bindings {
namespace {

constexpr char kWatchName[] = "orvane-webtransport client watch";

// Shared by the worker's wake hook, the thread-safe function's calls and the watch.
struct WakeState {
  std::shared_ptr<client::ClientEvents> events;
  napi_threadsafe_function function = nullptr;  // set before the hook is installed
  std::uint64_t hook = 0;                       // names the hook on events
  // True from the wake that queued a call until that call begins: later news joins it.
  std::atomic<bool> pending{false};
  // JavaScript thread only.
  bool closed = false;
  bool finalized = false;
};
using SharedWakeState = std::shared_ptr<WakeState>;

// The watch as the close function holds it.
class Watch {
 public:
  Watch(SharedWakeState state, ThreadsafeFunction function)
      : state_(std::move(state)), function_(std::move(function)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { close(); }

  // Whether the function holds the process open, as a libuv handle would.
  void hold_process(napi_env env, bool hold) {
    if (state_->closed) return;
    if (hold) {
      napi_ref_threadsafe_function(env, function_.get());
    } else {
      napi_unref_threadsafe_function(env, function_.get());
    }
  }

  // The hook goes first: once it is gone no worker thread can reach the function.
  void close() {
    if (state_->closed) {
      if (state_->finalized) function_.forget();
      return;
    }
    state_->closed = true;
    state_->events->clear_wake(state_->hook);
    function_.release();
  }

 private:
  SharedWakeState state_;
  ThreadsafeFunction function_;
};

void call_callback(napi_env env, napi_value callback, void* context, void* /*data*/) {
  if (env == nullptr) return;  // the environment is going away
  WakeState& state = **static_cast<SharedWakeState*>(context);
  state.pending.store(false, std::memory_order_release);
  if (state.closed) return;
  napi_value undefined = nullptr;
  if (napi_get_undefined(env, &undefined) != napi_ok) return;
  // A callback that throws reaches the process as an uncaught exception.
  napi_call_function(env, undefined, callback, 0, nullptr, nullptr);
}

// Runs when Node destroys the function: after the last release, or at teardown, when
// it may come before the watch is closed.
void finalize_function(napi_env /*env*/, void* data, void* /*hint*/) {
  std::unique_ptr<SharedWakeState> owned(static_cast<SharedWakeState*>(data));
  WakeState& state = **owned;
  // The client may have a newer watch by now; only this one's hook goes.
  state.events->clear_wake(state.hook);
  state.closed = true;
  state.finalized = true;
}

void finalize_watch(napi_env /*env*/, void* data, void* /*hint*/) {
  std::unique_ptr<Watch> watch(static_cast<Watch*>(data));
}

// control(action): 0 closes the watch, 1 lets it hold the process open, 2 stops that.
napi_value control_watch(napi_env env, napi_callback_info info) {
  std::size_t count = 1;
  napi_value argument = nullptr;
  void* data = nullptr;
  if (napi_get_cb_info(env, info, &count, &argument, nullptr, &data) == napi_ok) {
    std::int32_t action = 0;
    napi_get_value_int32(env, argument, &action);
    Watch& watch = *static_cast<Watch*>(data);
    if (action == 0) {
      watch.close();
    } else {
      watch.hold_process(env, action == 1);
    }
  }
  napi_value undefined = nullptr;
  napi_get_undefined(env, &undefined);
  return undefined;
}

Result<napi_value> start_watch(napi_env env, client::Client& client, napi_value callback) {
  auto state = std::make_shared<WakeState>();
  state->events = client.events();

  napi_value name = nullptr;
  if (Failure failure = check(napi_create_string_utf8(env, kWatchName, NAPI_AUTO_LENGTH, &name),
                              "Failed to create napi string value")) {
    return std::move(*failure);
  }
  // The function's own reference to the state, released by its finaliser.
  auto owned_by_function = std::make_unique<SharedWakeState>(state);
  napi_threadsafe_function raw = nullptr;
  if (Failure failure = check(napi_create_threadsafe_function(
                                  env, callback, nullptr, name, 0, 1, owned_by_function.get(),
                                  finalize_function, owned_by_function.get(), call_callback, &raw),
                              "Failed to create a thread-safe function")) {
    return std::move(*failure);
  }
  owned_by_function.release();  // the function's finaliser owns it now
  ThreadsafeFunction function(raw);
  // It holds the process open only while asked to.
  if (Failure failure = check(napi_unref_threadsafe_function(env, raw),
                              "Failed to unref a thread-safe function")) {
    return std::move(*failure);
  }
  state->function = raw;

  auto watch = std::make_unique<Watch>(state, std::move(function));
  napi_value control = nullptr;
  if (Failure failure = check(napi_create_function(env, "control", NAPI_AUTO_LENGTH, control_watch,
                                                   watch.get(), &control),
                              "Failed to create napi function")) {
    return std::move(*failure);
  }
  if (Failure failure =
          check(napi_add_finalizer(env, control, watch.get(), finalize_watch, nullptr, nullptr),
                "Failed to create napi function")) {
    return std::move(*failure);
  }
  watch.release();  // the close function's finaliser owns it now

  // Installed last, once everything it reaches exists.
  state->hook = state->events->set_wake([state] {
    if (!state->pending.exchange(true, std::memory_order_acq_rel)) {
      napi_call_threadsafe_function(state->function, nullptr, napi_tsfn_nonblocking);
    }
  });
  return control;
}

}  // namespace

napi_value watch_client(napi_env env, napi_callback_info info) {
  std::size_t count = 2;
  napi_value arguments[2] = {nullptr, nullptr};
  if (napi_status status = napi_get_cb_info(env, info, &count, arguments, nullptr, nullptr);
      status != napi_ok) {
    return fail(env, {status, "Failed to initialize napi function call."});
  }
  Result<client::Client*> client = unwrap_client(env, arguments[0]);
  if (!client.ok()) return fail(env, client.error());
  return finish(env, start_watch(env, *client.value(), arguments[1]));
}

}  // namespace orvane::napi_bindings
