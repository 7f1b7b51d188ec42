/*
 * Remembers which session each source MAC was last seen behind and answers lookups from that. Two
 * maps mirror each other, MAC to session and session to its MACs, so a change to one must be made
 * to the other; the second lets forget() drop a session without scanning the table.
 */
#include "relay/switch_table.h"

#include <algorithm>

namespace orvane::relay {

void SwitchTable::learn(const protocol::MacAddress& source, SessionId session) {
  if (is_group_address(source)) return;
  const auto found = location_.find(source);
  if (found == location_.end()) {
    // A full table takes no new MAC, but one it already knows can still move below.
    if (location_.size() >= capacity_) return;
    location_.emplace(source, session);
    learned_by_[session].push_back(source);
    return;
  }
  if (found->second == session) return;
  // The MAC moved (a client that reconnected, or a migrated machine).
  auto& previous = learned_by_[found->second];
  previous.erase(std::find(previous.begin(), previous.end(), source));
  if (previous.empty()) learned_by_.erase(found->second);
  found->second = session;
  learned_by_[session].push_back(source);
}

std::optional<SessionId> SwitchTable::lookup(const protocol::MacAddress& destination) const {
  if (is_group_address(destination)) return std::nullopt;
  const auto found = location_.find(destination);
  if (found == location_.end()) return std::nullopt;
  return found->second;
}

void SwitchTable::forget(SessionId session) {
  const auto learned = learned_by_.find(session);
  if (learned == learned_by_.end()) return;
  for (const auto& mac : learned->second) location_.erase(mac);
  learned_by_.erase(learned);
}

}  // namespace orvane::relay
