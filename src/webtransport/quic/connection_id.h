#pragma once

#include <cstddef>

namespace orvane::webtransport::quic {

// Length of every connection id this side issues. The server endpoint routes packets by
// the ids its connections issued, so both must agree on it.
inline constexpr std::size_t kConnectionIdLength = 16;

}  // namespace orvane::webtransport::quic
