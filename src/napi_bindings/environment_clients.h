#pragma once

#include <node_api.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "webtransport/trust_roots.h"
#include "webtransport/udp/receive_offload_hold.h"
#include "worker/worker_lifetime.h"

namespace orvane::napi_bindings {

// The worker threads started from one JavaScript environment, collected clients'
// included. When the environment is torn down (a worker_threads Worker whose loop
// emptied, say) they are stopped and waited for, so none goes on running once the
// environment, and perhaps the add-on's code, is gone.
class EnvironmentClients {
 public:
  // Bounds the teardown of an environment; a thread still busy then (in a name
  // lookup, say) finishes on its own, the add-on's code staying loaded for it.
  static constexpr std::chrono::seconds kStopWait{2};

  void add(std::shared_ptr<worker::WorkerLifetime> worker);

  // Interrupts every worker, then waits for them all until one shared deadline.
  void stop_all();

  // Shared by the environment's clients: each would otherwise hold a copy of the system's
  // roots of its own (4 MiB) and spend 28 ms of CPU loading it.
  const std::shared_ptr<webtransport::TrustRoots>& trust_roots() const { return trust_roots_; }

 private:
  std::shared_ptr<webtransport::TrustRoots> trust_roots_ =
      std::make_shared<webtransport::TrustRoots>();
  // For as long as the environment can make clients, so that no connection attempt pays
  // for switching the kernel's receive offload on and off (1.5 ms in all on a VM).
  webtransport::ReceiveOffloadHold offload_hold_;
  std::vector<std::shared_ptr<worker::WorkerLifetime>> workers_;
  std::size_t size_after_pruning_ = 0;
};

// Makes the registry the environment's instance data and stops its workers from an
// environment cleanup hook.
napi_status install_environment_clients(napi_env env);

// The environment's registry; null when installing it failed.
EnvironmentClients* environment_clients(napi_env env);

}  // namespace orvane::napi_bindings
