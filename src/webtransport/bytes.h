#pragma once

#include <cstdint>
#include <vector>

namespace orvane::webtransport {

using Bytes = std::vector<std::uint8_t>;

}  // namespace orvane::webtransport
