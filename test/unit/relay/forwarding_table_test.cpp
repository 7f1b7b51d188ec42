/*
 * Checks how a worker routes a frame from a forwarding table, and how a reader gets a newer table.
 * The routing cases run against one fixed table of two sessions on different workers; the slot
 * test publishes a table and watches what the reader's own pointer and its seen value make of it.
 */
#include "relay/forwarding_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::relay {
namespace {

using protocol::MacAddress;

const MacAddress kA{0x52, 0x54, 0, 0, 0, 0xa};
const MacAddress kB{0x52, 0x54, 0, 0, 0, 0xb};
// Never entered in the table, so it serves as an unknown destination and as the source of an
// unregistered session.
const MacAddress kUnbound{0x52, 0x54, 0, 0, 0, 0xc};
const MacAddress kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const MacAddress kMulticast{0x01, 0x00, 0x5e, 0, 0, 1};

// The destination takes bytes 0 to 5 and the source 6 to 11, so length must be at least 12; the
// case with 13 is one byte short of the 14-byte Ethernet header.
std::vector<std::uint8_t> frame(const MacAddress& to, const MacAddress& from,
                                std::size_t length = 60) {
  std::vector<std::uint8_t> bytes(length, 0);
  std::copy(to.begin(), to.end(), bytes.begin());
  std::copy(from.begin(), from.end(), bytes.begin() + 6);
  return bytes;
}

// A worker switches a frame itself only when the table vouches for both ends; whatever else it
// sees goes to the relay thread, which holds every rule and counter.
TEST(ForwardingTable, AWorkerSwitchesOnlyARegisteredSessionsUnicastToAnotherSession) {
  ForwardingTable table;
  table.ports[kA] = {.worker = 0, .session = 10};
  table.ports[kB] = {.worker = 1, .session = 20};
  // The reverse of ports: a session's MAC, against which a frame's source is judged. Session 10
  // sending from kB therefore goes to Relay although kB is a known port.
  table.registered[10] = kA;
  table.registered[20] = kB;
  struct Case {
    std::string what;
    std::uint64_t from;
    std::vector<std::uint8_t> frame;
    Route route;
  };
  const std::vector<Case> cases{
      {"to a session of another worker", 10, frame(kB, kA), Route::Forward},
      {"back the other way", 20, frame(kA, kB), Route::Forward},
      {"to its own MAC", 10, frame(kA, kA), Route::OwnPort},
      {"from a MAC not its own", 10, frame(kB, kB), Route::Relay},
      {"from an unregistered session", 30, frame(kB, kUnbound), Route::Relay},
      {"broadcast", 10, frame(kBroadcast, kA), Route::Relay},
      {"multicast", 10, frame(kMulticast, kA), Route::Relay},
      {"to a MAC no session holds", 10, frame(kUnbound, kA), Route::Relay},
      {"shorter than an Ethernet header", 10, frame(kB, kA, 13), Route::Relay},
  };
  for (const auto& c : cases) {
    const RouteDecision decision = route_frame(table, c.from, c.frame);
    EXPECT_EQ(decision.route, c.route) << c.what;
    // The port is checked only for Forward; session 10 must reach session 20 on worker 1, and the
    // other way round session 10 on worker 0.
    if (c.route == Route::Forward) {
      EXPECT_EQ(decision.port.session, c.from == 10 ? 20u : 10u) << c.what;
      EXPECT_EQ(decision.port.worker, c.from == 10 ? 1u : 0u) << c.what;
    }
  }
}

TEST(ForwardingTable, AReaderPicksUpEachPublishedTableOnce) {
  TableSlot slot;
  std::shared_ptr<const ForwardingTable> mine;
  std::uint64_t seen = 0;
  EXPECT_TRUE(slot.refresh(mine, seen));  // the empty table it starts with
  ASSERT_NE(mine, nullptr);
  EXPECT_FALSE(slot.refresh(mine, seen));

  auto next = std::make_shared<ForwardingTable>();
  next->registered[10] = kA;
  slot.publish(next);
  EXPECT_TRUE(slot.refresh(mine, seen));
  // Compares pointers: the reader shares the published table itself, not a copy.
  EXPECT_EQ(mine, next);
  EXPECT_FALSE(slot.refresh(mine, seen));
}

}  // namespace
}  // namespace orvane::relay
