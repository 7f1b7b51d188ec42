/*
 * Checks the timing and fairness rules behind the session loop with plain time values, so no
 * clock, session or coroutine is involved. PeriodicDeadline owes one tick per period and keeps to
 * its grid, RegisterRepeats spaces out repeats until it is stopped, and pick_ready_source()
 * chooses among sources that are ready together. Times are given relative to kStart, and the
 * caller passes in the present moment at each step.
 */
#include "worker/session_schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::worker {
namespace {

using namespace std::chrono_literals;

const SteadyTime kStart{std::chrono::hours(1)};

// Ticks taken at `now`, one after another, until none is due.
int take_due_ticks(PeriodicDeadline& deadline, SteadyTime now) {
  int taken = 0;
  while (deadline.due(now)) {
    deadline.take_tick();
    ++taken;
  }
  return taken;
}

TEST(PeriodicDeadlineTest, FirstTickIsDueAtItsStartAndTheNextAfterOnePeriod) {
  PeriodicDeadline heartbeat(kStart, 15s);
  EXPECT_EQ(take_due_ticks(heartbeat, kStart), 1);
  // One nanosecond short of the period isn't due, the exact moment is.
  EXPECT_FALSE(heartbeat.due(kStart + 15s - 1ns));
  EXPECT_TRUE(heartbeat.due(kStart + 15s));
}

TEST(PeriodicDeadlineTest, MissedTicksAreAllDeliveredAndTheScheduleKeepsItsPhase) {
  PeriodicDeadline heartbeat(kStart, 15s);
  // Busy for 3.5 periods: the ticks of 0, 15, 30 and 45 s are all still owed.
  EXPECT_EQ(take_due_ticks(heartbeat, kStart + 52500ms), 4);
  // The next tick stays on the grid of whole periods rather than one period after the catch-up.
  EXPECT_EQ(heartbeat.next_tick(), kStart + 60s);
}

// The repeats a loop makes when it takes each one as soon as it is due, until `end`.
std::vector<std::chrono::seconds> repeats_taken_on_time(RegisterRepeats& repeats, SteadyTime end) {
  std::vector<std::chrono::seconds> taken;
  while (repeats.next() && *repeats.next() <= end) {
    // Copied before take(), which moves next() on to the following repeat.
    const SteadyTime at = *repeats.next();
    // Checks on both sides of every repeat that it is due at its exact time and not a nanosecond
    // earlier.
    EXPECT_FALSE(repeats.due(at - 1ns));
    EXPECT_TRUE(repeats.due(at));
    repeats.take(at);
    taken.push_back(std::chrono::duration_cast<std::chrono::seconds>(at - kStart));
  }
  return taken;
}

TEST(RegisterRepeatsTest, WaitOneTwoFourAndEightSecondsThenFifteen) {
  // The first Register itself leaves at kStart and isn't a repeat, so the list begins at 1 s. The
  // waits add up: 1, 1+2=3, 3+4=7, 7+8=15, then 15 more each time.
  RegisterRepeats repeats(kStart);
  EXPECT_EQ(repeats_taken_on_time(repeats, kStart + 100s),
            (std::vector<std::chrono::seconds>{1s, 3s, 7s, 15s, 30s, 45s, 60s, 75s, 90s}));
}

TEST(RegisterRepeatsTest, ALateRepeatDoesNotPullTheLaterOnesForward) {
  RegisterRepeats repeats(kStart);
  // The first repeat could only leave at 8 s: the points of 1, 3 and 7 s are behind it.
  repeats.take(kStart + 8s);
  // The late repeat stands for all the points it missed, and the next one is the first point after
  // 8 s on the original schedule, not 8 s plus a further wait.
  EXPECT_EQ(repeats.next(), kStart + 15s);
}

TEST(RegisterRepeatsTest, AnAnswerEndsTheRepeatsForGood) {
  RegisterRepeats repeats(kStart);
  repeats.take(kStart + 1s);
  repeats.stop();
  EXPECT_FALSE(repeats.next());
  // Asked an hour later, far past any wait, to show that stopping isn't just a postponement.
  EXPECT_FALSE(repeats.due(kStart + 1h));
}

struct PickCase {
  const char* name;
  SourceStates states;
  std::size_t start;
  std::optional<EventSource> expected;
};

class PickReadySourceTest : public testing::TestWithParam<PickCase> {};

TEST_P(PickReadySourceTest, TakesTheFirstReadySourceInCyclicOrderFromTheStart) {
  const auto& c = GetParam();
  // The start is an index into the cyclic order, and the search wraps around past the last source;
  // nullopt means that no source is ready.
  EXPECT_EQ(pick_ready_source(ready_sources(c.states), c.start), c.expected);
}

// Positions in the cyclic order: outbound, heartbeat, register, receive, then outbound again.
constexpr std::size_t kFromOutbound = 0, kFromHeartbeat = 1, kFromRegister = 2, kFromReceive = 3;
constexpr SourceStates kAll{true, true, true, true};

// With all sources ready, the one at the start wins, whichever it is. With outbound and receive
// ready and a start at 1, the search passes 1 and 2 and takes receive at 3 before it wraps. With
// outbound and register ready and a start at 3, it wraps to 0 and takes outbound before it gets to
// 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, PickReadySourceTest,
    testing::Values(
        PickCase{"NothingReady", {}, kFromHeartbeat, std::nullopt},
        PickCase{"OnlyReceiveFromOutbound", {.receive = true}, kFromOutbound, EventSource::Receive},
        PickCase{"OnlyOutboundFromReceiveWrapsAround",
                 {.outbound = true},
                 kFromReceive,
                 EventSource::Outbound},
        PickCase{"OnlyHeartbeatFromRegister",
                 {.heartbeat = true},
                 kFromRegister,
                 EventSource::Heartbeat},
        PickCase{"AllReadyFromOutbound", kAll, kFromOutbound, EventSource::Outbound},
        PickCase{"AllReadyFromHeartbeat", kAll, kFromHeartbeat, EventSource::Heartbeat},
        PickCase{"AllReadyFromRegister", kAll, kFromRegister, EventSource::Register},
        PickCase{"AllReadyFromReceive", kAll, kFromReceive, EventSource::Receive},
        PickCase{"OutboundAndReceiveFromHeartbeat",
                 {.outbound = true, .receive = true},
                 kFromHeartbeat,
                 EventSource::Receive},
        PickCase{"OutboundAndRegisterFromReceive",
                 {.outbound = true, .register_repeat = true},
                 kFromReceive,
                 EventSource::Outbound}),
    [](const testing::TestParamInfo<PickCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::worker
