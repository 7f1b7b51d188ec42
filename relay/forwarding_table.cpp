#include "relay/forwarding_table.h"

#include <algorithm>

namespace orvane::relay {
namespace {

protocol::MacAddress mac_at(std::span<const std::uint8_t> frame, std::size_t offset) {
  protocol::MacAddress mac;
  std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(offset), mac.size(), mac.begin());
  return mac;
}

}  // namespace

RouteDecision route_frame(const ForwardingTable& table, std::uint64_t from,
                          std::span<const std::uint8_t> frame) {
  if (frame.size() < kEthernetHeaderSize) return {};
  const auto own = table.registered.find(from);
  if (own == table.registered.end() || mac_at(frame, 6) != own->second) return {};
  const protocol::MacAddress destination = mac_at(frame, 0);
  if (is_group_address(destination)) return {};
  const auto port = table.ports.find(destination);
  if (port == table.ports.end()) return {};
  if (port->second.session == from) return {.route = Route::OwnPort, .port = port->second};
  return {.route = Route::Forward, .port = port->second};
}

}  // namespace orvane::relay
