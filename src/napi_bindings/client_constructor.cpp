#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "client/client.h"
#include "napi_bindings/arguments.h"
#include "napi_bindings/client_methods.h"
#include "napi_bindings/client_options.h"
#include "napi_bindings/client_type_tag.h"
#include "napi_bindings/environment_clients.h"

namespace orvane::napi_bindings {
namespace {

// Releases the object's queue ends and cell references. The worker is not told:
// it finds the outbound queue closed.
void finalize_client(napi_env /*env*/, void* data, void* /*hint*/) {
  std::unique_ptr<client::Client> state(static_cast<client::Client*>(data));
}

}  // namespace

napi_value construct_client(napi_env env, napi_callback_info info) {
  std::size_t count = 3;
  napi_value arguments[3] = {nullptr, nullptr, nullptr};
  napi_value self = nullptr;
  napi_status status = napi_get_cb_info(env, info, &count, arguments, &self, nullptr);
  if (status != napi_ok) return fail(env, {status, "Failed to initialize napi function call."});
  // Called as a plain function, `this` would be the caller's (globalThis, say): it must
  // not become a client, and no worker may start for it.
  napi_value new_target = nullptr;
  status = napi_get_new_target(env, info, &new_target);
  if (status != napi_ok) return fail(env, {status, "Failed to initialize napi function call."});
  if (new_target == nullptr) {
    return fail(env, {napi_invalid_arg,
                      "Class constructor WebTransportClient cannot be invoked without 'new'"});
  }

  Result<std::string> url = read_text(env, arguments[0]);
  if (!url.ok()) return fail(env, url.error());
  Result<std::optional<std::string>> certificate_hash = read_optional_text(env, arguments[1]);
  if (!certificate_hash.ok()) return fail(env, certificate_hash.error());
  Result<ClientOptions> options = read_client_options(env, arguments[2]);
  if (!options.ok()) return fail(env, options.error());

  EnvironmentClients* clients = environment_clients(env);
  auto state = std::make_unique<client::Client>(
      client::Client::create(std::move(url.value()), std::move(certificate_hash.value()),
                             options.value().longest_poll.value_or(worker::kLongestPoll),
                             clients ? clients->trust_roots() : nullptr));
  if (clients) clients->add(state->worker_lifetime());
  // Tagged first, since once wrapped the state belongs to the object. When either step
  // fails, the unattached state is destroyed here just as the finaliser would destroy it.
  status = napi_type_tag_object(env, self, &kClientTypeTag);
  if (status == napi_ok) {
    status = napi_wrap(env, self, state.get(), finalize_client, nullptr, nullptr);
  }
  if (status != napi_ok) {
    return fail(env, {status, "Failed to initialize class `WebTransportClient`"});
  }
  state.release();  // owned by the JavaScript object from here on
  return self;
}

}  // namespace orvane::napi_bindings
