/*
 * Decides from a worker's table whether a frame can go straight to another session; every case it
 * cannot settle returns the default decision, Route::Relay.
 */
#include "relay/forwarding_table.h"

#include "relay/frame_macs.h"

namespace orvane::relay {
RouteDecision route_frame(const ForwardingTable& table, std::uint64_t from,
                          std::span<const std::uint8_t> frame) {
  // Must come first: the MAC helpers read the frame's first twelve bytes unchecked.
  if (frame.size() < kEthernetHeaderSize) return {};
  const auto own = table.registered.find(from);
  if (own == table.registered.end() || source_mac(frame) != own->second) return {};
  const protocol::MacAddress destination = destination_mac(frame);
  if (is_group_address(destination)) return {};
  const auto port = table.ports.find(destination);
  if (port == table.ports.end()) return {};
  // The key alone suffices, since it includes the worker's index.
  if (port->second.session == from) return {.route = Route::OwnPort, .port = port->second};
  return {.route = Route::Forward, .port = port->second};
}

}  // namespace orvane::relay
