#include "client/observation.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::client {
namespace {

TEST(ClientEvents, StatusChangesArriveInOrderOnceEachAndBounded) {
  ClientEvents events;
  int wakes = 0;
  events.status_changed(1);  // nobody watches: not kept
  events.set_wake([&] { ++wakes; });
  for (const std::int32_t status : {1, 2, 2, 0, 1, 2}) events.status_changed(status);
  EXPECT_EQ(events.take_status_changes(), (std::vector<std::int32_t>{1, 2, 0, 1, 2}));
  EXPECT_EQ(wakes, 6);  // every flag change wakes, a repeated status too
  EXPECT_TRUE(events.take_status_changes().empty());

  for (int i = 0; i < 100; ++i) events.status_changed(i % 2);
  const auto kept = events.take_status_changes();
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.back(), 1);
}

// A watch that ends after a newer one began must not take the newer one's hook away.
TEST(ClientEvents, ClearingAnOlderHookLeavesTheNewerOne) {
  ClientEvents events;
  int older = 0;
  int newer = 0;
  const auto first = events.set_wake([&] { ++older; });
  events.notify();
  const auto second = events.set_wake([&] { ++newer; });
  events.clear_wake(first);
  events.notify();
  EXPECT_EQ(older, 1);
  EXPECT_EQ(newer, 1);
  events.clear_wake(second);
  events.notify();
  EXPECT_EQ(newer, 1);
}

TEST(ClientStats, SessionsReconnectsAndTimeConnected) {
  ClientStats stats;
  EXPECT_EQ(stats.time_connected_nanos(), 0u);
  stats.session_opened();
  stats.session_closed();
  const auto after_first = stats.time_connected_nanos();
  stats.session_opened();
  EXPECT_GE(stats.time_connected_nanos(), after_first);
  stats.session_closed();
  stats.session_closed();  // a second close adds nothing
  EXPECT_EQ(stats.sessions.load(), 2u);
  EXPECT_EQ(stats.reconnects.load(), 1u);
  EXPECT_EQ(stats.session_opened_at.load(), 0u);
}

TEST(FailureCell, EachFailureGetsTheNextSerial) {
  FailureCell cell;
  EXPECT_FALSE(cell.load());
  cell.record("REFUSED", "connection refused");
  cell.record("REFUSED", "connection refused");
  const auto latest = cell.load();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->serial, 2u);
  EXPECT_EQ(latest->code, "REFUSED");
}

}  // namespace
}  // namespace orvane::client
