#pragma once

#include <cstdint>

namespace orvane::relay {

// Numbers sessions in the order they were accepted, from 1; never reused while the relay runs.
using SessionId = std::uint64_t;

}  // namespace orvane::relay
