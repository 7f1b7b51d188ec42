#include "worker/session_schedule.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::worker {
namespace {

using namespace std::chrono_literals;

const SteadyTime kStart{std::chrono::hours(1)};

// Ticks taken at `now`, one after another, until none is due.
int drain_due_ticks(PeriodicDeadline& deadline, SteadyTime now) {
  int taken = 0;
  while (deadline.due(now)) {
    deadline.take_tick();
    ++taken;
  }
  return taken;
}

TEST(PeriodicDeadlineTest, FirstTickIsDueAtOnceAndTheNextAfterOnePeriod) {
  PeriodicDeadline heartbeat(kStart, 15s);
  EXPECT_EQ(drain_due_ticks(heartbeat, kStart), 1);
  EXPECT_FALSE(heartbeat.due(kStart + 15s - 1ns));
  EXPECT_TRUE(heartbeat.due(kStart + 15s));
}

TEST(PeriodicDeadlineTest, MissedTicksAreAllDeliveredAndTheScheduleKeepsItsPhase) {
  PeriodicDeadline drain(kStart, 1ms);
  // Busy for 3.5 periods: the ticks of 0, 1, 2 and 3 ms are all still owed.
  EXPECT_EQ(drain_due_ticks(drain, kStart + 3500us), 4);
  // The next tick stays on the grid of whole periods rather than one period after the catch-up.
  EXPECT_EQ(drain.next_tick(), kStart + 4ms);
}

struct PickCase {
  const char* name;
  bool drain, heartbeat, receive;
  std::size_t start;
  std::optional<EventSource> expected;
};

class PickReadySourceTest : public testing::TestWithParam<PickCase> {};

TEST_P(PickReadySourceTest, TakesTheFirstReadySourceInCyclicOrderFromTheStart) {
  const auto& c = GetParam();
  EXPECT_EQ(pick_ready_source(ready_sources(c.drain, c.heartbeat, c.receive), c.start), c.expected);
}

constexpr std::size_t kFromDrain = 0, kFromHeartbeat = 1, kFromReceive = 2;

INSTANTIATE_TEST_SUITE_P(
    Cases, PickReadySourceTest,
    testing::Values(
        PickCase{"NothingReady", false, false, false, kFromHeartbeat, std::nullopt},
        PickCase{"OnlyReceiveFromDrain", false, false, true, kFromDrain, EventSource::Receive},
        PickCase{"OnlyDrainFromReceiveWrapsAround", true, false, false, kFromReceive,
                 EventSource::Drain},
        PickCase{"OnlyHeartbeatFromReceive", false, true, false, kFromReceive,
                 EventSource::Heartbeat},
        PickCase{"AllReadyFromDrain", true, true, true, kFromDrain, EventSource::Drain},
        PickCase{"AllReadyFromHeartbeat", true, true, true, kFromHeartbeat, EventSource::Heartbeat},
        PickCase{"AllReadyFromReceive", true, true, true, kFromReceive, EventSource::Receive},
        PickCase{"DrainAndReceiveFromHeartbeat", true, false, true, kFromHeartbeat,
                 EventSource::Receive},
        PickCase{"DrainAndHeartbeatFromReceive", true, true, false, kFromReceive,
                 EventSource::Drain}),
    [](const testing::TestParamInfo<PickCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::worker
