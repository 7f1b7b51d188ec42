#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "protocol/datagram.h"
#include "relay/switch_table.h"

namespace orvane::relay {

// Where a registered session's connection runs: its worker and its key on that worker.
struct ForwardingPort {
  std::size_t worker = 0;
  std::uint64_t session = 0;
};

// The registered sessions as the workers see them, to switch unicast frames between
// sessions without the relay thread. Built whole by the relay thread and never changed
// after: a worker reads its copy without a lock. MACs behind the uplink are left out, so
// frames for them, like floods, go the relay thread's way.
struct ForwardingTable {
  std::unordered_map<protocol::MacAddress, ForwardingPort, MacHash> ports;
  // Each registered session's own MAC, by session key: the only source it may send from.
  std::unordered_map<std::uint64_t, protocol::MacAddress> registered;
};

// What a worker does with a frame of one of its sessions.
enum class Route {
  Relay,    // anything but a registered session's unicast to another: the relay thread decides
  OwnPort,  // for a MAC behind its own sender: nowhere, as on any switch port
  Forward,  // to the port below
};

struct RouteDecision {
  Route route = Route::Relay;
  ForwardingPort port;
};

RouteDecision route_frame(const ForwardingTable& table, std::uint64_t from,
                          std::span<const std::uint8_t> frame);

// The latest table, published by the relay thread and picked up by each worker when it
// changes. The lock is taken only on a change; a worker's look at an unchanged version is
// one atomic load.
class TableSlot {
 public:
  TableSlot() : table_(std::make_shared<const ForwardingTable>()) {}

  void publish(std::shared_ptr<const ForwardingTable> table) {
    {
      const std::lock_guard lock(mutex_);
      table_ = std::move(table);
    }
    version_.fetch_add(1);
  }

  // Replaces mine when a newer table was published since seen; true when it did.
  bool refresh(std::shared_ptr<const ForwardingTable>& mine, std::uint64_t& seen) const {
    const std::uint64_t version = version_.load();
    if (mine && version == seen) return false;
    const std::lock_guard lock(mutex_);
    mine = table_;
    seen = version;
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ForwardingTable> table_;
  std::atomic<std::uint64_t> version_{0};
};

}  // namespace orvane::relay
