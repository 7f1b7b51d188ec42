/*
 * Runs a fixed set of workers that share one UDP port, and sums their figures. The order in
 * start() matters: create every worker, join them as peers, open their sockets one by one, then
 * start them. A packet that reaches the wrong worker goes to its owner through the hand_over
 * closure, while accepted sessions reach accept() through the shared SwitchSide. The memory
 * budget, admission, port load and counters are single objects used by all the workers.
 */
#include "relay/worker_pool.h"

#include <string>

#include "relay/io_worker.h"
#include "relay/switch_side.h"
#include "webtransport/udp/admission.h"
#include "webtransport/udp/port_load.h"

namespace orvane::relay {

WorkerPool::WorkerPool(Key, asio::io_context& relay_io)
    : switch_side_(std::make_shared<SwitchSide>(relay_io.get_executor())),
      counters_(std::make_shared<ThreadCounters>()) {}

webtransport::Result<std::unique_ptr<WorkerPool>> WorkerPool::start(
    asio::io_context& relay_io, webtransport::ServerConfig config, std::size_t threads,
    std::chrono::nanoseconds poll_window) {
  // Index and count are narrowed to std::uint8_t below: 255 still fits, while 256 would wrap to 0.
  if (threads == 0 || threads > 255) {
    return webtransport::Error{"from 1 to 255 threads, not " + std::to_string(threads)};
  }
  auto pool = std::make_unique<WorkerPool>(Key{}, relay_io);
  // A frame between two sessions on different workers waits for each of them in turn.
  const webtransport::PollWindow::Limits poll_limits{.cap = poll_window, .long_waits_to_close = 2};
  for (std::size_t i = 0; i < threads; ++i) {
    pool->workers_.push_back(std::make_shared<IoWorker>(i, pool->switch_side_, pool->counters_,
                                                        pool->tables_, poll_limits));
  }
  // Peers are joined only once every worker exists, so each gets the complete list, in index order
  // and with itself included. The pointers are plain; workers_ keeps their targets alive.
  std::vector<IoWorker*> peers;
  for (const auto& worker : pool->workers_) peers.push_back(worker.get());
  for (const auto& worker : pool->workers_) worker->join(peers);
  // The workers outlive every packet handed between them: the pool stops them all first.
  std::vector<std::weak_ptr<IoWorker>> owners(pool->workers_.begin(), pool->workers_.end());
  pool->budget_ = std::make_shared<webtransport::MemoryBudget>(config.memory_budget);
  const auto admission = std::make_shared<webtransport::Admission>();
  pool->load_ = std::make_shared<webtransport::PortLoad>(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    // Each worker gets its own copy of the config, with the shared objects put in place of
    // anything per worker.
    webtransport::ServerConfig own = config;
    own.shared_budget = pool->budget_;
    own.shared_admission = admission;
    own.shared_port = webtransport::PortShare{
        .index = static_cast<std::uint8_t>(i),
        .count = static_cast<std::uint8_t>(threads),
        .hand_over =
            [owners, counters = pool->counters_](std::size_t owner,
                                                 webtransport::HandedPacket packet) {
              if (packet.kind == webtransport::HandedPacket::Kind::ToOwner) {
                ++counters->handed_over;
              } else {
                ++counters->placed;
              }
              // owner indexes the list directly, so it must be below the thread count. The
              // references are weak because this closure goes into the workers' own configs, where
              // strong ones could keep the workers alive in a cycle. A packet for a worker already
              // gone is dropped.
              if (auto worker = owners[owner].lock())
                worker->receive_handed_over(std::move(packet));
            },
        .load = pool->load_,
    };
    // The first socket picks the port when asked for any; the others join it.
    if (i > 0) own.listen_address = pool->local_;
    // On failure the pool is destroyed on return, so its destructor calls stop() on workers that
    // were never started, and on some that were never opened.
    if (auto opened = pool->workers_[i]->open(std::move(own)); !opened) return opened.error();
    // Steering holds when the last socket to join took the program.
    pool->steered_ = pool->workers_[i]->steered();
    if (i == 0) {
      // Stored within the first pass, because the second already listens on this address. If port
      // 0 was configured and the system gave 50000, workers 1 and up ask for 50000.
      pool->local_ = pool->workers_[0]->local_endpoint();
      pool->buffers_ = {pool->workers_[0]->receive_buffer_bytes(),
                        pool->workers_[0]->send_buffer_bytes()};
    }
  }
  // No worker starts until all sockets are open, so a late failure to open leaves none running.
  for (const auto& worker : pool->workers_) worker->start();
  return pool;
}

WorkerPool::~WorkerPool() {
  // Closed first, so that a coroutine waiting in accept() is woken and sessions not yet taken are
  // released.
  switch_side_->close();
  // Every worker stops before any goes: each may still be handing frames to the others.
  for (const auto& worker : workers_) worker->stop();
}

WorkerPool::Forwarded WorkerPool::forwarded() const {
  Forwarded total;
  for (const auto& worker : workers_) {
    // Relaxed loads suffice for separate totals, but the sum is no snapshot: workers may count on
    // between two loads, so frames_received and frames_forwarded need not match exactly.
    const ForwardingCounters& one = worker->forwarding_counters();
    total.frames_received += one.frames_received.load(std::memory_order_relaxed);
    total.frames_forwarded += one.frames_forwarded.load(std::memory_order_relaxed);
    total.bytes_forwarded += one.bytes_forwarded.load(std::memory_order_relaxed);
    total.reassembly_refused += one.reassembly_refused.load(std::memory_order_relaxed);
    total.sends_refused += one.sends_refused.load(std::memory_order_relaxed);
    total.handoff_dropped += one.handoff_dropped.load(std::memory_order_relaxed);
  }
  return total;
}

asio::awaitable<webtransport::Result<RemoteSession>> WorkerPool::accept() {
  auto link = co_await switch_side_->accept();
  // A null link means only that the switch side was closed; until then the wait goes on.
  if (!link) co_return webtransport::Error{"the endpoint is closed"};
  co_return RemoteSession(std::move(link), switch_side_);
}

// Sums field by field, so a counter added to ServerStats stays zero here until it gets its own
// line. The memory figures are read once from the shared budget instead: with 4 workers and 10 MB
// in use, a sum of that budget would show 40 MB.
webtransport::ServerStats WorkerPool::stats() const {
  webtransport::ServerStats total;
  for (const auto& worker : workers_) {
    const webtransport::ServerStats one = worker->stats();
    total.connections += one.connections;
    total.handshakes += one.handshakes;
    total.connections_refused += one.connections_refused;
    total.source_handshakes_refused += one.source_handshakes_refused;
    total.retries_sent += one.retries_sent;
    total.retry_tokens_refused += one.retry_tokens_refused;
    total.handshake_timeouts += one.handshake_timeouts;
    total.early_datagrams_dropped += one.early_datagrams_dropped;
    total.datagrams_dropped += one.datagrams_dropped;
    total.socket_drops += one.socket_drops;
    total.requests_refused += one.requests_refused;
    total.h3_errors += one.h3_errors;
  }
  // The budget is one for all.
  total.memory_used = budget_->used();
  total.memory_peak = budget_->peak();
  total.memory_refused = budget_->refused();
  return total;
}

std::vector<std::size_t> WorkerPool::connections_per_thread() const {
  return load_->counts();
}

void WorkerPool::close() {
  // The destructor closes the switch side again; by then the flag is set and the queue empty, so
  // the repeat changes nothing.
  switch_side_->close();
}

}  // namespace orvane::relay
