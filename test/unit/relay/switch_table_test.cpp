/*
 * Checks that a lookup gives the session bound to a MAC, and nullopt, which stands for flooding,
 * for group and unbound addresses and for a MAC after its unbind.
 */
#include "relay/switch_table.h"

#include <gtest/gtest.h>

namespace orvane::relay {
namespace {

using protocol::MacAddress;

const MacAddress kA{0x52, 0x54, 0, 0, 0, 0xa};
const MacAddress kB{0x52, 0x54, 0, 0, 0, 0xb};

TEST(SwitchTable, SendsToTheBoundSessionAndFloodsGroupAndUnboundDestinations) {
  SwitchTable table;
  table.bind(kA, 1);
  table.bind(kB, 2);
  struct Case {
    MacAddress destination;
    std::optional<SessionId> to;
  };
  // A group address has the lowest bit of its first octet set: 0xff, 0x01 and 0x33 do, 0x52 does
  // not.
  const Case cases[] = {
      {kA, 1},
      {kB, 2},
      {{0x52, 0x54, 0, 0, 0, 0xc}, std::nullopt},            // unbound
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, std::nullopt},  // broadcast
      {{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}, std::nullopt},  // IPv4 multicast
      {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, std::nullopt},  // IPv6 multicast
  };
  for (const Case& c : cases) EXPECT_EQ(table.lookup(c.destination), c.to);

  table.unbind(kA);
  EXPECT_EQ(table.lookup(kA), std::nullopt);
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace orvane::relay
