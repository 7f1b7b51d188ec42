#pragma once

#include <cstdint>
#include <string_view>

#include "client/client_shared.h"

namespace orvane::client {

// h = h * 31 + b over the URL's UTF-8 bytes, modulo 2^64, starting from 0.
std::uint64_t hash_url(std::string_view url);

// 0x52 0x54 (locally administered, unicast), then bits 40-47, 32-39, 16-23 and 0-7
// of hash_url(url) ^ nanos_since_epoch ^ (pid << 32).
MacAddress derive_mac(std::string_view url, std::uint64_t nanos_since_epoch, std::uint32_t pid);

// Nanoseconds since the UNIX epoch modulo 2^64; 0 when the clock reads earlier.
std::uint64_t wall_clock_nanos();

std::uint32_t current_process_id();

// derive_mac with the wall clock and the current process.
MacAddress derive_mac_now(std::string_view url);

}  // namespace orvane::client
