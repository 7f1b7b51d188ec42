#include "client/mac_registry.h"

#include <mutex>
#include <set>
#include <utility>

#include "client/mac_address.h"

namespace orvane::client {
namespace {

struct LiveMacs {
  std::mutex mutex;
  std::set<MacAddress> held;
};

// Process-wide on purpose: two clients in different environments (worker_threads)
// of one process reach the relay as two machines, so the addresses must differ
// across environments too, and no environment's instance data sees the others.
// Never destroyed: a finaliser of a worker environment may still release a lease
// while the main thread runs the static destructors of an exiting process.
LiveMacs& live_macs() {
  union Immortal {
    LiveMacs value;
    Immortal() : value() {}
    ~Immortal() {}
  };
  static Immortal immortal;
  return immortal.value;
}

}  // namespace

MacLease::MacLease(MacLease&& other) noexcept
    : mac_(other.mac_), held_(std::exchange(other.held_, false)) {}

MacLease& MacLease::operator=(MacLease&& other) noexcept {
  if (this != &other) {
    release();
    mac_ = other.mac_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

MacLease::~MacLease() {
  release();
}

void MacLease::release() {
  if (!held_) return;
  held_ = false;
  LiveMacs& live = live_macs();
  std::lock_guard lock(live.mutex);
  live.held.erase(mac_);
}

MacLease lease_unique_mac(std::string_view url, const std::function<std::uint64_t()>& clock,
                          std::uint32_t pid) {
  LiveMacs& live = live_macs();
  std::lock_guard lock(live.mutex);
  for (;;) {
    const MacAddress mac = derive_mac(url, clock(), pid);
    if (live.held.insert(mac).second) return MacLease(mac);
  }
}

}  // namespace orvane::client
