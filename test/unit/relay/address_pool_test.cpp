/*
 * Checks how IPv4 addresses are lent to MAC addresses on behalf of numbered sessions.
 * make_pool_range() turns a network, a prefix and optional limits into a first and last address,
 * and the pool assigns from that range. An address stays tied to its MAC after the session ends
 * and goes to another MAC only when no unused one is left. The cases follow the order of assign()
 * and release(), since that order decides which address is reused.
 */
#include "relay/address_pool.h"

#include <gtest/gtest.h>

#include <asio/ip/address_v4.hpp>

#include <optional>
#include <string>

namespace orvane::relay {
namespace {

using protocol::Ipv4Address;
using protocol::MacAddress;

MacAddress mac(std::uint8_t last) {
  return {0x52, 0x54, 0, 0, 0, last};
}

// For ranges that must be accepted; refused ones are covered by RangeEdges, which calls
// make_pool_range() itself. The error text is read only when the check fails.
PoolRange range_of(const char* network, unsigned prefix, std::optional<Ipv4Address> start) {
  asio::ip::address_v4 address = asio::ip::make_address_v4(network);
  auto range = make_pool_range(address.to_bytes(), prefix, start);
  EXPECT_TRUE(range.ok()) << range.error().text();
  return range.value();
}

// 10.0.2.252 to 10.0.2.254: three addresses.
AddressPool small_pool() {
  // No end is given, so the range stops at .254, just before the broadcast address .255.
  return AddressPool(range_of("10.0.2.0", 24, Ipv4Address{10, 0, 2, 252}));
}

TEST(AddressPool, HandsOutFromTheStartAndKeepsEachMacsAddress) {
  AddressPool pool(range_of("10.0.2.0", 24, std::nullopt));
  EXPECT_EQ(pool.assign(mac(1), 1), (Ipv4Address{10, 0, 2, 15}));
  EXPECT_EQ(pool.assign(mac(2), 2), (Ipv4Address{10, 0, 2, 16}));
  // Registering again, in the same session or after reconnecting, gives the same address.
  EXPECT_EQ(pool.assign(mac(1), 1), (Ipv4Address{10, 0, 2, 15}));
  // Ends the session but not the tie between MAC and address: mac(1) gets .15 back in session 3,
  // and mac(3) is given .17, not the idle .15.
  pool.release(1);
  EXPECT_EQ(pool.assign(mac(1), 3), (Ipv4Address{10, 0, 2, 15}));
  EXPECT_EQ(pool.assign(mac(3), 4), (Ipv4Address{10, 0, 2, 17}));
}

// Sessions end in the order 2, 1, 3, so the addresses are reused in the order b, a, c, whatever
// their numeric order. Taking an address over also removes the old owner's claim, which is why
// mac(2) comes back to c and not to b.
TEST(AddressPool, WhenExhaustedReusesTheAddressLongestWithoutSession) {
  AddressPool pool = small_pool();
  const auto a = pool.assign(mac(1), 1);
  const auto b = pool.assign(mac(2), 2);
  const auto c = pool.assign(mac(3), 3);
  pool.release(2);  // b's MAC loses its session first
  pool.release(1);
  pool.release(3);
  EXPECT_EQ(pool.assign(mac(4), 4), b);
  EXPECT_EQ(pool.assign(mac(5), 5), a);
  // mac(2) lost its address and now takes the last one free of a session.
  EXPECT_EQ(pool.assign(mac(2), 6), c);
  // Every address is held again: mac(3), whose address went, gets none.
  EXPECT_EQ(pool.assign(mac(3), 7), std::nullopt);
  EXPECT_EQ(pool.held(), 3u);
}

TEST(AddressPool, RefusesWhileEveryAddressIsHeldByALiveSession) {
  AddressPool pool = small_pool();
  pool.assign(mac(1), 1);
  pool.assign(mac(2), 2);
  const auto c = pool.assign(mac(3), 3);
  EXPECT_EQ(pool.assign(mac(4), 4), std::nullopt);
  // A session that registers another MAC gives up the first one's address, here to itself.
  EXPECT_EQ(pool.assign(mac(5), 3), c);
  // Still refused: session 3 only moved its address from mac(3) to mac(5), so no address became
  // free.
  EXPECT_EQ(pool.assign(mac(4), 4), std::nullopt);
  pool.release(3);
  EXPECT_EQ(pool.assign(mac(4), 4), c);
}

// A MAC belongs to the session that registered it last. Once session 4 has taken over mac(1),
// releasing session 1 must not free the address, or a client that is still connected would lose it
// to another.
TEST(AddressPool, AMacTakenOverByANewSessionStaysHeldWhenTheOldOneEnds) {
  AddressPool pool = small_pool();
  const auto a = pool.assign(mac(1), 1);
  pool.assign(mac(2), 2);
  pool.assign(mac(3), 3);
  EXPECT_EQ(pool.assign(mac(1), 4), a);  // the client reconnected before session 1 timed out
  pool.release(1);
  EXPECT_EQ(pool.held(), 3u);
  // A new MAC is turned away, which confirms that the late release left no address to reuse.
  EXPECT_EQ(pool.assign(mac(9), 5), std::nullopt);
}

TEST(AddressPool, RangeEdges) {
  struct Case {
    const char* network;
    unsigned prefix;
    std::optional<Ipv4Address> start;
    std::optional<std::pair<Ipv4Address, Ipv4Address>> first_last;  // nothing: refused
    // Has a default so that rows without an upper limit can leave it out.
    std::optional<Ipv4Address> end = std::nullopt;
  };
  const Case cases[] = {
      {"10.0.2.0", 24, std::nullopt, {{{10, 0, 2, 15}, {10, 0, 2, 254}}}},
      {"10.0.2.0", 24, Ipv4Address{10, 0, 2, 1}, {{{10, 0, 2, 1}, {10, 0, 2, 254}}}},
      {"10.0.2.0", 24, Ipv4Address{10, 0, 2, 254}, {{{10, 0, 2, 254}, {10, 0, 2, 254}}}},
      {"10.0.2.0", 24, Ipv4Address{10, 0, 2, 0}, std::nullopt},    // network address
      {"10.0.2.0", 24, Ipv4Address{10, 0, 2, 255}, std::nullopt},  // broadcast address
      {"10.0.2.0", 24, Ipv4Address{10, 0, 3, 15}, std::nullopt},   // outside
      {"10.0.2.5", 24, std::nullopt, std::nullopt},                // host bits set
      {"10.0.0.0", 16, std::nullopt, {{{10, 0, 0, 15}, {10, 0, 255, 254}}}},
      {"192.168.1.16",
       28,
       std::nullopt,
       {{{192, 168, 1, 17}, {192, 168, 1, 30}}}},  // too small for .15
      {"192.168.1.4", 30, std::nullopt, {{{192, 168, 1, 5}, {192, 168, 1, 6}}}},
      {"192.168.1.4", 31, std::nullopt, std::nullopt},
      {"192.168.1.4", 32, std::nullopt, std::nullopt},
      // One relay's part of a network shared with others.
      {"10.0.2.0",
       24,
       Ipv4Address{10, 0, 2, 100},
       {{{10, 0, 2, 100}, {10, 0, 2, 199}}},
       Ipv4Address{10, 0, 2, 199}},
      {"10.0.2.0", 24, std::nullopt, {{{10, 0, 2, 15}, {10, 0, 2, 15}}}, Ipv4Address{10, 0, 2, 15}},
      {"10.0.2.0", 24, std::nullopt, std::nullopt, Ipv4Address{10, 0, 2, 14}},   // below start
      {"10.0.2.0", 24, std::nullopt, std::nullopt, Ipv4Address{10, 0, 2, 255}},  // broadcast
      {"10.0.2.0", 24, std::nullopt, std::nullopt, Ipv4Address{10, 0, 3, 1}},    // outside
  };
  const auto host_order = [](const Ipv4Address& a) {
    return std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 | a[3];
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.network) + "/" + std::to_string(c.prefix);
    const auto range =
        make_pool_range(asio::ip::make_address_v4(c.network).to_bytes(), c.prefix, c.start, c.end);
    ASSERT_EQ(range.ok(), c.first_last.has_value()) << name;
    // A refused row has no first_last to read, and the ASSERT above has already confirmed that the
    // refusal was expected.
    if (!range) continue;
    EXPECT_EQ(range.value().first, host_order(c.first_last->first)) << name;
    EXPECT_EQ(range.value().last, host_order(c.first_last->second)) << name;
  }
}

TEST(AddressPool, AOneAddressPoolServesOneLiveSessionAtATime) {
  AddressPool pool(range_of("10.0.2.0", 24, Ipv4Address{10, 0, 2, 254}));
  EXPECT_EQ(pool.assign(mac(1), 1), (Ipv4Address{10, 0, 2, 254}));
  EXPECT_EQ(pool.assign(mac(2), 2), std::nullopt);
  pool.release(1);
  EXPECT_EQ(pool.assign(mac(2), 2), (Ipv4Address{10, 0, 2, 254}));
  // mac(1) lost its claim when mac(2) took the only address, and session 2 still holds it.
  EXPECT_EQ(pool.assign(mac(1), 3), std::nullopt);
}

}  // namespace
}  // namespace orvane::relay
