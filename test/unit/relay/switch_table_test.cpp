#include "relay/switch_table.h"

#include <gtest/gtest.h>

namespace orvane::relay {
namespace {

using protocol::MacAddress;

const MacAddress kA{0x52, 0x54, 0, 0, 0, 0xa};
const MacAddress kB{0x52, 0x54, 0, 0, 0, 0xb};
const MacAddress kC{0x52, 0x54, 0, 0, 0, 0xc};
const MacAddress kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const MacAddress kIpv4Multicast{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
const MacAddress kIpv6Multicast{0x33, 0x33, 0x00, 0x00, 0x00, 0x01};

TEST(SwitchTable, SendsToTheSessionWhereTheMacWasLastSeen) {
  SwitchTable table;
  EXPECT_EQ(table.lookup(kA), std::nullopt);  // unknown: flood
  table.learn(kA, 1);
  table.learn(kB, 2);
  table.learn(kC, 2);
  EXPECT_EQ(table.lookup(kA), 1u);
  EXPECT_EQ(table.lookup(kB), 2u);
  EXPECT_EQ(table.lookup(kC), 2u);
  table.learn(kA, 3);  // moved
  EXPECT_EQ(table.lookup(kA), 3u);
  EXPECT_EQ(table.size(), 3u);
}

TEST(SwitchTable, FloodsGroupDestinationsAndNeverLearnsGroupSources) {
  SwitchTable table;
  for (const auto& group : {kBroadcast, kIpv4Multicast, kIpv6Multicast}) {
    table.learn(group, 1);
    EXPECT_EQ(table.lookup(group), std::nullopt);
  }
  EXPECT_EQ(table.size(), 0u);
}

TEST(SwitchTable, ForgetsOnlyTheEndedSessionsMacs) {
  SwitchTable table;
  table.learn(kA, 1);
  table.learn(kB, 1);
  table.learn(kC, 2);
  table.learn(kB, 2);  // moved away before session 1 ends
  table.forget(1);
  EXPECT_EQ(table.lookup(kA), std::nullopt);
  EXPECT_EQ(table.lookup(kB), 2u);
  EXPECT_EQ(table.lookup(kC), 2u);
  table.forget(2);
  EXPECT_EQ(table.size(), 0u);
  table.learn(kA, 3);
  EXPECT_EQ(table.lookup(kA), 3u);
}

TEST(SwitchTable, WhenFullFloodsNewMacsButKeepsMovingKnownOnes) {
  SwitchTable table(2);
  table.learn(kA, 1);
  table.learn(kB, 1);
  table.learn(kC, 2);
  EXPECT_EQ(table.lookup(kC), std::nullopt);
  table.learn(kA, 2);
  EXPECT_EQ(table.lookup(kA), 2u);
  table.forget(1);
  table.learn(kC, 2);
  EXPECT_EQ(table.lookup(kC), 2u);
}

}  // namespace
}  // namespace orvane::relay
