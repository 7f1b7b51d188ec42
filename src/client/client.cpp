/*
 * Builds a client and its worker as two halves joined by a pair of queues and a set of shared
 * cells, then passes the caller's frames through those queues. create() leases the MAC, makes the
 * queues and cells, gives the worker its ends and keeps the others. Afterwards send() and the
 * receive calls touch only the queues, and shutdown() only raises a signal.
 */
#include "client/client.h"

#include <utility>

#include "client/inbound.h"
#include "client/mac_address.h"
#include "client/mac_registry.h"
#include "client/outbound.h"
#include "log/client_scope.h"
#include "log/log.h"
#include "log/messages.h"
#include "webtransport/url.h"

namespace orvane::client {

namespace messages = log::messages;

Client Client::create(std::string url, std::optional<std::string> certificate_hash,
                      std::chrono::nanoseconds longest_poll,
                      std::shared_ptr<webtransport::TrustRoots> trust_roots) {
  return create(std::move(url), std::move(certificate_hash), &worker::spawn_connection_worker,
                longest_poll, std::move(trust_roots));
}

Client Client::create(std::string url, std::optional<std::string> certificate_hash,
                      const WorkerSpawner& spawn, std::chrono::nanoseconds longest_poll,
                      std::shared_ptr<webtransport::TrustRoots> trust_roots) {
  // A logger installed earlier in the process stays as it is.
  static_cast<void>(log::setup());
  // Leased while url is still intact, since the spawn call below moves it away. The lease moves
  // into the client at the end, so the MAC stays reserved while the client lives.
  MacLease mac_lease = lease_unique_mac(url, wall_clock_nanos, current_process_id());
  const MacAddress mac = mac_lease.mac();
  // The scope starts once the MAC is known, so it covers the log lines from here to the end of
  // create().
  const log::ClientScope scope(mac);
  log::info(messages::kCreatingClient, webtransport::url_for_display(url));

  auto [outbound_sender, outbound_receiver] = make_queue<Bytes>();
  auto [inbound_sender, inbound_receiver] = make_queue<Bytes>();
  SharedCells cells;
  auto lifetime = std::make_shared<worker::WorkerLifetime>();

  // Each queue end has one owner and is moved, while cells and lifetime are copied: the copies
  // share their pointers, so both sides see the same flags and counters.
  spawn(worker::WorkerInputs{
      .outbound = std::move(outbound_receiver),
      .inbound = std::move(inbound_sender),
      .url = std::move(url),
      .certificate_hash = std::move(certificate_hash),
      .cells = cells,
      .mac = mac,
      .longest_poll = longest_poll,
      .lifetime = lifetime,
      .trust_roots = std::move(trust_roots),
  });

  return Client(std::move(outbound_sender), std::move(inbound_receiver), std::move(cells),
                std::make_unique<ChunkCounter>(), std::move(mac_lease), std::move(lifetime));
}

Client::Client(QueueSender<Bytes> outbound, QueueReceiver<Bytes> inbound, SharedCells cells,
               std::unique_ptr<ChunkCounter> chunk_counter, MacLease mac_lease,
               std::shared_ptr<worker::WorkerLifetime> worker_lifetime)
    : outbound_(std::move(outbound)),
      inbound_(std::move(inbound)),
      cells_(std::move(cells)),
      chunk_counter_(std::move(chunk_counter)),
      mac_lease_(std::move(mac_lease)),
      worker_lifetime_(std::move(worker_lifetime)) {}

bool Client::send(std::span<const std::uint8_t> frame) {
  const log::ClientScope scope(mac());
  const bool queued = send_frame(outbound_, *chunk_counter_, frame);
  // A refused frame is counted in the shared stats as well as reported by the false result; it is
  // not kept for another try.
  if (!queued) cells_.stats->add(cells_.stats->frames_refused);
  return queued;
}

std::optional<Bytes> Client::recv() {
  return take_frame(inbound_);
}

std::vector<Bytes> Client::recv_all() {
  return take_all_frames(inbound_);
}

void Client::shutdown() {
  const log::ClientScope scope(mac());
  // Sets the flag, then runs the worker's wake hook, if one is set, on this thread. Calling it
  // again is harmless to the flag, which is never reset, but runs the hook once more.
  cells_.shutdown_signal->request();
  log::info(messages::kShutdownSignaled);
}

}  // namespace orvane::client
