#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "client/client_shared.h"
#include "webtransport/session/poll_window.h"
#include "webtransport/trust_roots.h"
#include "worker/worker_lifetime.h"

namespace orvane::worker {

// How long the worker keeps polling, at most, once it has run out of work.
inline constexpr std::chrono::nanoseconds kLongestPoll = webtransport::PollWindow::kDefaultCap;

// Everything the worker owns for its whole life, moved in at start.
struct WorkerInputs {
  client::QueueReceiver<client::Bytes> outbound;
  client::QueueSender<client::Bytes> inbound;
  std::string url;
  std::optional<std::string> certificate_hash;
  client::SharedCells cells;  // the worker's own references
  client::MacAddress mac;
  // Zero: the worker blocks as soon as it has nothing to do.
  std::chrono::nanoseconds longest_poll = kLongestPoll;
  // Shared with whoever may have to stop the thread from outside.
  std::shared_ptr<WorkerLifetime> lifetime = std::make_shared<WorkerLifetime>();
  // The roots of standard certificate checks, shared with the other clients made alongside;
  // null: the worker loads its own.
  std::shared_ptr<webtransport::TrustRoots> trust_roots = nullptr;
};

// Starts the detached worker thread. A thread that cannot be started ends the
// process with "failed to spawn thread" and the system's error text.
void spawn_connection_worker(WorkerInputs inputs);

}  // namespace orvane::worker
