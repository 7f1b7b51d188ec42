#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "relay/forwarding_table.h"
#include "relay/remote_session.h"
#include "webtransport/result.h"
#include "webtransport/server.h"
#include "webtransport/session/memory_budget.h"
#include "webtransport/session/poll_window.h"

namespace orvane::webtransport {
class PortLoad;
}

namespace orvane::relay {

class IoWorker;
class SwitchSide;

// The relay's listening side: worker threads, each with its own socket on the one port and
// its own connections, handing their sessions to the relay thread. The kernel steers each packet
// to the socket of the worker that owns its connection where it allows it, and new connections go
// to the worker holding fewest; otherwise packets that reach the wrong worker's socket are handed
// to the owner. Unicast frames between registered sessions go from worker to worker by the table
// the relay thread publishes.
class WorkerPool {
 public:
  // threads from 1 to 255 (each connection id names its worker in one byte).
  // poll_window: the longest a worker out of work polls before it sleeps.
  static webtransport::Result<std::unique_ptr<WorkerPool>> start(
      asio::io_context& relay_io, webtransport::ServerConfig config, std::size_t threads,
      std::chrono::nanoseconds poll_window = webtransport::PollWindow::kDefaultCap);
  struct Key {
    explicit Key() = default;
  };
  WorkerPool(Key, asio::io_context& relay_io);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops every worker and waits for its thread.
  ~WorkerPool();

  asio::ip::udp::endpoint local_endpoint() const { return local_; }
  std::size_t threads() const { return workers_.size(); }
  // Of each worker's socket, as the system granted them.
  int receive_buffer_bytes() const { return buffers_.first; }
  int send_buffer_bytes() const { return buffers_.second; }
  const ThreadCounters& counters() const { return *counters_; }
  // Whether the kernel steers each packet to the worker that owns its connection; without
  // it, packets that reach the wrong worker are handed over.
  bool steered() const { return steered_; }
  // Each worker's live connections.
  std::vector<std::size_t> connections_per_thread() const;
  // What the workers switched among themselves, summed.
  struct Forwarded {
    std::uint64_t frames_received = 0;
    std::uint64_t frames_forwarded = 0;
    std::uint64_t bytes_forwarded = 0;
    std::uint64_t reassembly_refused = 0;
    std::uint64_t sends_refused = 0;
    std::uint64_t handoff_dropped = 0;
  };
  Forwarded forwarded() const;
  // On the relay thread: the table the workers switch by from now on.
  void publish(std::shared_ptr<const ForwardingTable> table) { tables_->publish(std::move(table)); }
  // The one budget of every worker's connections.
  std::shared_ptr<webtransport::MemoryBudget> memory_budget() const { return budget_; }
  // Summed over the workers, each read on its own thread (this waits for them).
  webtransport::ServerStats stats() const;

  // On the relay thread: the next established session; fails once closed.
  asio::awaitable<webtransport::Result<RemoteSession>> accept();
  // Stops accepting; the workers close their connections when the pool is destroyed.
  void close();

 private:
  std::shared_ptr<SwitchSide> switch_side_;
  std::shared_ptr<TableSlot> tables_ = std::make_shared<TableSlot>();
  std::vector<std::shared_ptr<IoWorker>> workers_;
  std::shared_ptr<ThreadCounters> counters_;
  std::shared_ptr<webtransport::MemoryBudget> budget_;
  asio::ip::udp::endpoint local_;
  std::pair<int, int> buffers_;
  std::shared_ptr<webtransport::PortLoad> load_;
  bool steered_ = false;
};

}  // namespace orvane::relay
