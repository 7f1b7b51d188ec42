#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

#include "protocol/datagram.h"
#include "relay/session_id.h"
#include "webtransport/result.h"

namespace orvane::relay {

// The addresses the pool hands out, in host order, both ends included.
struct PoolRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

// The hosts of network/prefix from start up to end, never the network or broadcast address.
// Without a start the pool begins at the 15th host (10.0.2.15 for 10.0.2.0/24), or at the
// first when the network is too small for that; without an end it runs to the last host.
// Relays that share one network through a bridge each take their own start and end.
// Fails when the network has host bits set, has no room for hosts (prefixes above 30),
// does not contain start or end as a host, or end lies below start.
webtransport::Result<PoolRange> make_pool_range(const protocol::Ipv4Address& network,
                                                unsigned prefix,
                                                std::optional<protocol::Ipv4Address> start,
                                                std::optional<protocol::Ipv4Address> end = {});

// What the relay tells each machine along with its address, when known: the router of the
// network behind the relay's uplink and the name server to use.
struct PoolServices {
  std::optional<protocol::Ipv4Address> gateway;
  std::optional<protocol::Ipv4Address> dns;
};

// Gives each MAC an address and keeps it for that MAC while the relay runs. Once every
// address has been handed out, the address of the MAC that has been without a session
// the longest goes to the newcomer; that MAC gets a new address if it comes back.
class AddressPool {
 public:
  explicit AddressPool(PoolRange range, PoolServices services = {});

  const PoolServices& services() const { return services_; }

  // The MAC's address, now held by this session (a session holds one address at a time;
  // taking a MAC from another session moves the address with it). Nothing when every
  // address is held by a live session.
  std::optional<protocol::Ipv4Address> assign(const protocol::MacAddress& mac, SessionId holder);

  // The session ended: its address stays with its MAC until it is needed for another.
  void release(SessionId holder);

  std::size_t capacity() const { return static_cast<std::size_t>(range_.last - range_.first) + 1; }
  std::size_t held() const { return held_by_.size(); }

 private:
  struct Lease {
    std::uint32_t address = 0;
    std::optional<SessionId> holder;
    std::uint64_t idle_since = 0;  // position in idle_ while there is no holder
  };

  // Takes the MAC by value: callers pass a reference into held_by_, which this erases.
  void make_idle(protocol::MacAddress mac, Lease& lease);
  std::optional<std::uint32_t> free_address();

  PoolRange range_;
  PoolServices services_;
  std::uint64_t next_fresh_;  // the lowest address never handed out; past range_.last when none
  std::map<protocol::MacAddress, Lease> leases_;
  std::unordered_map<SessionId, protocol::MacAddress> held_by_;
  std::map<std::uint64_t, protocol::MacAddress> idle_;  // oldest release first
  std::uint64_t releases_ = 0;
};

}  // namespace orvane::relay
