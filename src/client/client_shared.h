#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client/queue.h"

namespace orvane::client {

using Bytes = std::vector<std::uint8_t>;
using MacAddress = std::array<std::uint8_t, 6>;
using Ipv4Address = std::array<std::uint8_t, 4>;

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

// The cells that the JavaScript object and its worker both hold. Each cell is
// reference-counted on its own so that either side may end first.
struct SharedCells {
  std::shared_ptr<std::atomic<bool>> registered_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<AssignedAddressCell> assigned_address = std::make_shared<AssignedAddressCell>();
  std::shared_ptr<std::atomic<std::uint32_t>> attempt_counter =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<bool>> connected_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> shutdown_signal = std::make_shared<std::atomic<bool>>(false);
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
