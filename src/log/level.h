#pragma once

#include <cstdint>

namespace orvane::log {

// Ordered from silent to most verbose, so that a record passes when its level is
// not above the threshold. Off is only ever a threshold, never a record's level.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

}  // namespace orvane::log
