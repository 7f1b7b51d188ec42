#pragma once

#include <string>
#include <string_view>

#include "relay/unique_fd.h"
#include "webtransport/result.h"

namespace orvane::relay {

// Attaches to the Linux TAP device of that name, in Ethernet mode without the packet
// information header, non-blocking: each read yields one frame and each write sends one.
// A device made beforehand with "ip tuntap add" needs no privilege when it belongs to the
// caller; a missing one is created (CAP_NET_ADMIN), and goes away when the descriptor closes.
webtransport::Result<UniqueFd> open_tap_device(std::string_view name);

}  // namespace orvane::relay
