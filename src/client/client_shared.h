#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "client/observation.h"
#include "client/queue.h"
#include "protocol/datagram.h"

namespace orvane::client {

using protocol::Bytes;
using protocol::Ipv4Address;
using protocol::MacAddress;

// The relay's address for this client; the mutex is held only while the four
// bytes are copied in or out.
class AssignedAddressCell {
 public:
  void store(const Ipv4Address& address) {
    std::lock_guard lock(mutex_);
    address_ = address;
  }
  std::optional<Ipv4Address> load() const {
    std::lock_guard lock(mutex_);
    return address_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Ipv4Address> address_;
};

// The request to stop: a flag that the worker reads at its check points, and a
// hook through which the request wakes a worker that sleeps, so that it is seen
// at once rather than at the worker's next wake-up.
class ShutdownSignal {
 public:
  void request() {
    requested_.store(true, std::memory_order_seq_cst);
    std::lock_guard lock(mutex_);
    if (wake_) wake_();
  }
  bool requested() const { return requested_.load(std::memory_order_seq_cst); }

  // Runs on the requesting thread and must return at once; an empty hook removes
  // it. Once this has returned, the hook it replaced is not running and is never
  // called again.
  void set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
  }

 private:
  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  std::function<void()> wake_;
};

// The cells that the JavaScript object and its worker both hold. Each cell is
// reference-counted on its own so that either side may end first.
struct SharedCells {
  std::shared_ptr<std::atomic<bool>> registered_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AssignedAddressCell> assigned_address = std::make_shared<AssignedAddressCell>();
  std::shared_ptr<std::atomic<std::uint32_t>> attempt_counter =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<bool>> connected_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ShutdownSignal> shutdown_signal = std::make_shared<ShutdownSignal>();
  // What a watcher in JavaScript learns besides the specified cells.
  std::shared_ptr<ClientEvents> events = std::make_shared<ClientEvents>();
  std::shared_ptr<FailureCell> last_failure = std::make_shared<FailureCell>();
  std::shared_ptr<ClientStats> stats = std::make_shared<ClientStats>();
};

enum class ConnectionStatus : std::int32_t {
  Disconnected = 0,
  Connecting = 1,
  Connected = 2,
  Error = 3
};

inline ConnectionStatus derive_status(const SharedCells& cells) {
  if (cells.registered_flag->load()) return ConnectionStatus::Connected;
  if (cells.connected_flag->load()) return ConnectionStatus::Connecting;
  return ConnectionStatus::Disconnected;
}

}  // namespace orvane::client
