#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvane::webtransport::quic {

// The Stateless Reset token for a connection id: derived from the secret, so that a
// server restarted with the same secret still knows the tokens it handed out; random
// when the secret is empty.
void make_reset_token(std::span<const std::uint8_t> secret, const ngtcp2_cid& id,
                      std::uint8_t* token);

// The Stateless Reset that answers a short-header packet for a connection this server
// does not know. It is shorter than the packet it answers, so that two endpoints can
// never keep resetting each other; packets too short to answer that way get nothing.
std::optional<std::vector<std::uint8_t>> stateless_reset_for(
    std::span<const std::uint8_t> packet, std::span<const std::uint8_t> destination_id,
    std::span<const std::uint8_t> secret);

}  // namespace orvane::webtransport::quic
