#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/chunk_counter.h"
#include "client/client_shared.h"
#include "client/mac_registry.h"
#include "worker/connection_worker.h"

namespace orvane::client {

// The native state of one JavaScript client object: its ends of both queues, its
// references to the cells it shares with its worker, the chunk counter and its copy
// of the MAC address. Every call runs on the JavaScript thread and never waits for
// the network or the worker.
class Client {
 public:
  using WorkerSpawner = std::function<void(worker::WorkerInputs)>;

  // Sets up the log, derives the MAC address, creates the queues and cells and starts
  // the worker thread. Neither text is checked here; the worker judges both. The
  // worker polls for at most longest_poll after work before it sleeps.
  // trust_roots: the roots of standard certificate checks, shared by the clients given the same
  // one; null: the worker loads its own.
  static Client create(std::string url, std::optional<std::string> certificate_hash,
                       std::chrono::nanoseconds longest_poll = worker::kLongestPoll,
                       std::shared_ptr<webtransport::TrustRoots> trust_roots = nullptr);

  // The same with the worker's start handed to spawn, which receives the worker's
  // ends and references.
  static Client create(std::string url, std::optional<std::string> certificate_hash,
                       const WorkerSpawner& spawn,
                       std::chrono::nanoseconds longest_poll = worker::kLongestPoll,
                       std::shared_ptr<webtransport::TrustRoots> trust_roots = nullptr);

  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;

  bool send(std::span<const std::uint8_t> frame);
  std::optional<Bytes> recv();
  std::vector<Bytes> recv_all();

  // Asks the worker to stop at its next check and returns at once.
  void shutdown();

  ConnectionStatus status() const { return derive_status(cells_); }
  bool is_connected() const { return cells_.connected_flag->load(); }
  bool is_registered() const { return cells_.registered_flag->load(); }
  std::uint32_t connection_attempts() const { return cells_.attempt_counter->load(); }
  std::optional<Ipv4Address> assigned_address() const { return cells_.assigned_address->load(); }
  const MacAddress& mac() const { return mac_lease_.mac(); }

  // For a watcher in JavaScript: see ClientEvents. The cell outlives this object for
  // as long as the watcher holds it.
  const std::shared_ptr<ClientEvents>& events() const { return cells_.events; }
  std::optional<Failure> last_failure() const { return cells_.last_failure->load(); }
  std::vector<std::int32_t> take_status_changes() { return cells_.events->take_status_changes(); }
  std::uint64_t news() const { return cells_.events->news(); }
  const ClientStats& stats() const { return *cells_.stats; }

  // The worker thread's, which stays reachable after this object is gone.
  const std::shared_ptr<worker::WorkerLifetime>& worker_lifetime() const {
    return worker_lifetime_;
  }

 private:
  Client(QueueSender<Bytes> outbound, QueueReceiver<Bytes> inbound, SharedCells cells,
         std::unique_ptr<ChunkCounter> chunk_counter, MacLease mac_lease,
         std::shared_ptr<worker::WorkerLifetime> worker_lifetime);

  QueueSender<Bytes> outbound_;
  QueueReceiver<Bytes> inbound_;
  SharedCells cells_;
  std::unique_ptr<ChunkCounter> chunk_counter_;
  // Held until the object is collected, so no live client shares its address.
  MacLease mac_lease_;
  std::shared_ptr<worker::WorkerLifetime> worker_lifetime_;
};

}  // namespace orvane::client
