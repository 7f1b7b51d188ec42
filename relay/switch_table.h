#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

#include "protocol/datagram.h"
#include "relay/session_id.h"

namespace orvane::relay {

// Destination and source MAC come first in every Ethernet frame, then the EtherType.
inline constexpr std::size_t kEthernetHeaderSize = 14;

// Broadcast is a group address too: the low bit of the first byte is set.
inline constexpr bool is_group_address(const protocol::MacAddress& mac) {
  return (mac[0] & 0x01) != 0;
}

struct MacHash {
  std::size_t operator()(const protocol::MacAddress& mac) const {
    std::uint64_t value = 0;
    for (const auto byte : mac) value = (value << 8) | byte;
    return std::hash<std::uint64_t>{}(value);
  }
};

// The switch's ports: each registered session is bound to the one MAC of its Register,
// and only frames from that MAC are accepted from it, so the table holds one entry per
// registered session. Only the uplink, behind which a whole network may sit, has its
// MACs learned from traffic, up to a bound. Group and unknown destinations are flooded.
class SwitchTable {
 public:
  explicit SwitchTable(std::size_t max_uplink_macs = 4096) : max_uplink_macs_(max_uplink_macs) {}

  // The MAC is now behind this session.
  void bind(const protocol::MacAddress& mac, SessionId session) { port_of_[mac] = session; }
  // The session holding the MAC ended.
  void unbind(const protocol::MacAddress& mac) { port_of_.erase(mac); }

  // A frame with this source came in through the uplink port. A MAC a session holds
  // stays with it.
  void learn_uplink(const protocol::MacAddress& source, SessionId uplink) {
    if (is_group_address(source) || uplink_macs_ >= max_uplink_macs_) return;
    if (port_of_.try_emplace(source, uplink).second) ++uplink_macs_;
  }

  // The session behind a unicast destination, or nothing when the frame is to be flooded.
  std::optional<SessionId> lookup(const protocol::MacAddress& destination) const {
    if (is_group_address(destination)) return std::nullopt;
    const auto found = port_of_.find(destination);
    if (found == port_of_.end()) return std::nullopt;
    return found->second;
  }

  std::size_t size() const { return port_of_.size(); }

 private:
  std::unordered_map<protocol::MacAddress, SessionId, MacHash> port_of_;
  std::size_t max_uplink_macs_;
  std::size_t uplink_macs_ = 0;
};

}  // namespace orvane::relay
