#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "client/mac_address.h"
#include "client/mac_registry.h"

namespace orvane::client {
namespace {

constexpr char kUrl[] = "https://relay.test/";

// A clock that answers the given readings in turn and counts how often it was read.
struct ScriptedClock {
  std::vector<std::uint64_t> readings;
  std::size_t reads = 0;
  std::uint64_t operator()() { return readings.at(reads++); }
};

TEST(MacLease, AClashReadsTheClockAgainAndDerivesWithTheLaterTime) {
  // 0x100 only touches bits 8-15, which the address does not use: the same MAC.
  ScriptedClock clock{{1000, 1000 + 0x100, 1001}};
  const auto read = [&clock] { return clock(); };
  const MacLease first = lease_unique_mac(kUrl, read, 7);
  const MacLease second = lease_unique_mac(kUrl, read, 7);
  EXPECT_EQ(first.mac(), derive_mac(kUrl, 1000, 7));
  EXPECT_EQ(second.mac(), derive_mac(kUrl, 1001, 7));
  EXPECT_EQ(clock.reads, 3u);
}

TEST(MacLease, AnAddressIsFreeAgainOnceItsHolderIsGone) {
  const auto fixed = [] { return std::uint64_t{42}; };
  std::optional<MacLease> held = lease_unique_mac(kUrl, fixed, 7);
  MacLease moved = std::move(*held);
  held.reset();  // a moved-from lease gives nothing back
  ScriptedClock clock{{42, 43}};
  EXPECT_EQ(lease_unique_mac(
                kUrl, [&clock] { return clock(); }, 7)
                .mac(),
            derive_mac(kUrl, 43, 7));
  moved = lease_unique_mac(
      kUrl, [] { return std::uint64_t{44}; }, 7);  // releases 42's address
  ScriptedClock again{{42, 45}};
  EXPECT_EQ(lease_unique_mac(
                kUrl, [&again] { return again(); }, 7)
                .mac(),
            derive_mac(kUrl, 42, 7));
}

}  // namespace
}  // namespace orvane::client
