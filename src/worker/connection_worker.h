#pragma once

#include <memory>
#include <optional>
#include <string>

#include "client/client_shared.h"
#include "worker/worker_lifetime.h"

namespace orvane::worker {

// Everything the worker owns for its whole life, moved in at start.
struct WorkerInputs {
  client::QueueReceiver<client::Bytes> outbound;
  client::QueueSender<client::Bytes> inbound;
  std::string url;
  std::optional<std::string> certificate_hash;
  client::SharedCells cells;  // the worker's own references
  client::MacAddress mac;
  // Shared with whoever may have to stop the thread from outside.
  std::shared_ptr<WorkerLifetime> lifetime = std::make_shared<WorkerLifetime>();
};

// Starts the detached worker thread. A thread that cannot be started ends the
// process with "failed to spawn thread" and the system's error text.
void spawn_connection_worker(WorkerInputs inputs);

}  // namespace orvane::worker
