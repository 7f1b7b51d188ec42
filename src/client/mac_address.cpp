/*
 * Mixes a URL hash, the wall clock and the process id into 64 bits and picks four bytes of them
 * for a MAC address. The derivation depends on its arguments alone; the clock and pid are read
 * separately.
 */
#include "client/mac_address.h"

#include <unistd.h>

#include <ctime>

namespace orvane::client {

std::uint64_t hash_url(std::string_view url) {
  std::uint64_t hash = 0;
  // Without the cast, bytes above 0x7F would be sign-extended where char is signed.
  for (const char c : url) hash = hash * 31 + static_cast<unsigned char>(c);
  return hash;
}

MacAddress derive_mac(std::string_view url, std::uint64_t nanos_since_epoch, std::uint32_t pid) {
  const std::uint64_t x =
      hash_url(url) ^ nanos_since_epoch ^ (static_cast<std::uint64_t>(pid) << 32);
  const auto byte_at = [x](int shift) { return static_cast<std::uint8_t>(x >> shift); };
  // Bits 8-15 are among those left out, so clock readings of 0 and 256 give the same address.
  return {0x52, 0x54, byte_at(40), byte_at(32), byte_at(16), byte_at(0)};
}

std::uint64_t wall_clock_nanos() {
  std::timespec now{};
  if (std::timespec_get(&now, TIME_UTC) != TIME_UTC || now.tv_sec < 0) return 0;
  // Unsigned arithmetic gives the wrap-around modulo 2^64.
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint32_t current_process_id() {
  return static_cast<std::uint32_t>(::getpid());
}

MacAddress derive_mac_now(std::string_view url) {
  const std::uint64_t t = wall_clock_nanos();
  const std::uint32_t pid = current_process_id();
  return derive_mac(url, t, pid);
}

}  // namespace orvane::client
