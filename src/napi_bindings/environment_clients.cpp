#include "napi_bindings/environment_clients.h"

#include <algorithm>
#include <utility>

namespace orvane::napi_bindings {

void EnvironmentClients::add(std::shared_ptr<worker::WorkerLifetime> worker) {
  // Finished workers are dropped whenever the list has doubled, so a program that
  // makes and drops clients all day keeps a list as long as its live ones, amortised.
  if (workers_.size() >= 2 * size_after_pruning_ + 16) {
    std::erase_if(workers_, [](const auto& held) { return held->finished(); });
    size_after_pruning_ = workers_.size();
  }
  workers_.push_back(std::move(worker));
}

void EnvironmentClients::stop_all() {
  for (const auto& worker : workers_) worker->interrupt();
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  for (const auto& worker : workers_) {
    if (!worker->wait_until(deadline)) break;
  }
  workers_.clear();
}

namespace {

void delete_clients(napi_env /*env*/, void* data, void* /*hint*/) {
  std::unique_ptr<EnvironmentClients> owned(static_cast<EnvironmentClients*>(data));
}

// Node runs cleanup hooks in the reverse order of their registration, so this one
// runs before Node-API's own, which finalises the wrapped objects and then the
// instance data: the registry is still there.
void stop_environment_clients(void* data) {
  static_cast<EnvironmentClients*>(data)->stop_all();
}

}  // namespace

napi_status install_environment_clients(napi_env env) {
  auto clients = std::make_unique<EnvironmentClients>();
  napi_status status = napi_set_instance_data(env, clients.get(), delete_clients, nullptr);
  if (status != napi_ok) return status;
  EnvironmentClients* registry = clients.release();  // the environment's from here on
  return napi_add_env_cleanup_hook(env, stop_environment_clients, registry);
}

EnvironmentClients* environment_clients(napi_env env) {
  void* data = nullptr;
  if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
  return static_cast<EnvironmentClients*>(data);
}

}  // namespace orvane::napi_bindings
