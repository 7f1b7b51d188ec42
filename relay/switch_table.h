#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "protocol/datagram.h"
#include "relay/session_id.h"

namespace orvane::relay {

// Destination and source MAC come first in every Ethernet frame, then the EtherType.
inline constexpr std::size_t kEthernetHeaderSize = 14;

// Broadcast is a group address too: the low bit of the first byte is set.
inline constexpr bool is_group_address(const protocol::MacAddress& mac) {
  return (mac[0] & 0x01) != 0;
}

// A learning switch: it remembers behind which session each source MAC was last seen
// and sends frames for that MAC there; group and unknown destinations go to every
// other session.
class SwitchTable {
 public:
  // Spoofed source addresses must not grow the table without bound; once full, new
  // MACs are not learned and frames for them are flooded.
  static constexpr std::size_t kDefaultCapacity = 65536;

  explicit SwitchTable(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // A frame with this source arrived from session. Group sources are never learned.
  void learn(const protocol::MacAddress& source, SessionId session);

  // The session behind a unicast destination, or nothing when the frame is to be flooded.
  std::optional<SessionId> lookup(const protocol::MacAddress& destination) const;

  // The session ended: frames for the MACs seen behind it are flooded again.
  void forget(SessionId session);

  std::size_t size() const { return location_.size(); }

 private:
  std::size_t capacity_;
  std::map<protocol::MacAddress, SessionId> location_;
  std::unordered_map<SessionId, std::vector<protocol::MacAddress>> learned_by_;
};

}  // namespace orvane::relay
