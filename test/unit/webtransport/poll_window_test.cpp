/*
 * Replays scripted waits, polls and pauses against a `PollWindow` on a simulated clock and checks
 * the window after each step. Waits within the cap open the window and double it, while longer
 * waits, or polls that give the processor away, can close it. Small helpers build the steps of a
 * table, and one loop turns each step into a call on the window after moving `now` forward.
 * Nothing sleeps, so backoffs of up to two seconds are tested at once.
 */
#include "webtransport/session/poll_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace orvane::webtransport {
namespace {

using namespace std::chrono_literals;
using Duration = PollWindow::Duration;

// What a poll did with the processor: kept it, or left it to another thread for a
// moment (the kernel's own work) or for a time slice (a thread that wants it).
enum Processor { Kept, GaveWay, GaveWayForASlice };

// One thing that happens to the window, then the window expected at that moment.
struct Step {
  // `Pass` makes no call on the window; it only moves the clock, which is how a row shows a
  // backoff running out.
  enum Kind { Wait, Poll, Pass } kind;
  Duration a;                  // Wait: the wait; Poll: its length; Pass: time going by
  Processor processor = Kept;  // Poll only
  Duration expect;             // the window right after the step
};

Step wait(Duration waited, Duration expect) {
  return {Step::Wait, waited, Kept, expect};
}
// `length` only moves the clock. The absence reported to the window is picked from `processor`, so
// a 10us poll can still report 251us.
Step poll(Duration length, Processor processor, Duration expect) {
  return {Step::Poll, length, processor, expect};
}
Step pass(Duration time, Duration expect) {
  return {Step::Pass, time, Kept, expect};
}

struct WindowCase {
  const char* name;
  std::vector<Step> steps;
  // Rows that leave this out run with the window's own defaults; a row that names one limit keeps
  // the defaults for the others.
  PollWindow::Limits limits{};
};

TEST(PollWindow, FollowsTheWaitsWithinItsCapAndBacksOffWhenPollsKeepGivingWay) {
  // Rows test both sides of a limit: with the default cap a wait of 200us still opens the window
  // and one of 201us closes it. In the longest backoff row the closures last 50, 100, 200, 400,
  // 800 and 1600ms, then 2000ms rather than 3200ms.
  const WindowCase cases[] = {
      {"starts closed, so a new thread blocks at once", {pass(0s, 0us)}},
      {"work within the cap opens it and doubles it up to the cap",
       {wait(50us, 10us), wait(50us, 20us), wait(5us, 40us), wait(199us, 80us), wait(0us, 160us),
        wait(200us, 200us), wait(1us, 200us)}},
      {"a wait past the cap closes it at once",
       {wait(10us, 10us), wait(10us, 20us), wait(10us, 40us), wait(201us, 0us), wait(10us, 10us)}},
      {"an idle thread never polls: every wait outlasts the cap",
       {wait(15s, 0us), wait(1s, 0us), wait(15s, 0us)}},
      {"a poll that kept the processor changes nothing",
       {wait(10us, 10us), wait(10us, 20us), poll(20us, Kept, 20us), poll(20us, Kept, 20us)}},
      {"a lone poll that gave way leaves it open, as does one after a poll that kept",
       {wait(10us, 10us), wait(10us, 20us), poll(20us, GaveWay, 20us), poll(20us, Kept, 20us),
        poll(20us, GaveWay, 20us), wait(10us, 40us)}},
      {"two polls in a row that gave way close it and keep it closed for the backoff",
       {wait(10us, 10us), wait(10us, 20us), poll(20us, GaveWay, 20us), poll(20us, GaveWay, 0us),
        wait(10us, 0us), pass(49ms, 0us), wait(10us, 0us), pass(1ms, 0us), wait(10us, 10us)}},
      {"a lone poll that gave way for a time slice closes it for the backoff, and so again",
       {wait(10us, 10us), wait(10us, 20us), poll(20us, GaveWayForASlice, 0us), pass(50ms, 0us),
        wait(10us, 10us), poll(10us, GaveWayForASlice, 0us), pass(99ms, 0us), pass(1ms, 0us),
        wait(10us, 10us)}},
      {"the backoff doubles while polls keep giving way and resets after one that did not",
       {wait(10us, 10us), poll(10us, GaveWay, 10us), poll(10us, GaveWay, 0us), pass(50ms, 0us),
        wait(10us, 10us), poll(10us, GaveWay, 10us), poll(10us, GaveWay, 0us), pass(50ms, 0us),
        wait(10us, 0us), pass(50ms, 0us), wait(10us, 10us), poll(10us, Kept, 10us),
        poll(10us, GaveWay, 10us), poll(10us, GaveWay, 0us), pass(50ms, 0us), wait(10us, 10us)}},
      {"the backoff stops doubling at its longest",
       {poll(10us, GaveWay, 0us), pass(50ms, 0us), poll(10us, GaveWay, 0us), pass(100ms, 0us),
        poll(10us, GaveWay, 0us), pass(200ms, 0us), poll(10us, GaveWay, 0us), pass(400ms, 0us),
        poll(10us, GaveWay, 0us), pass(800ms, 0us), poll(10us, GaveWay, 0us), pass(1600ms, 0us),
        poll(10us, GaveWay, 0us), pass(1999ms, 0us), wait(10us, 0us), pass(1ms, 0us),
        wait(10us, 10us)},
       {.gave_way_to_close = 1}},
      {"when two long waits close it, one between short ones leaves it as it was",
       {wait(10us, 10us), wait(10us, 20us), wait(400us, 20us), wait(10us, 40us), wait(400us, 40us),
        wait(10us, 80us), wait(10us, 160us), wait(10us, 200us), wait(300us, 200us),
        wait(10us, 200us)},
       {.long_waits_to_close = 2}},
      {"and two in a row close it; an idle thread still never polls",
       {wait(10us, 10us), wait(10us, 20us), wait(201us, 20us), wait(201us, 0us), wait(15s, 0us),
        wait(1s, 0us), wait(10us, 10us)},
       {.long_waits_to_close = 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh window for each row, so no opening, count or backoff carries over from the one
    // before.
    PollWindow window(c.limits);
    PollWindow::Time now{};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      switch (step.kind) {
        case Step::Wait:
          // Time moves first because the window is told the moment at which the wait ended, not
          // when it began.
          now += step.a;
          window.waited(step.a, now);
          break;
        case Step::Poll:
          now += step.a;
          if (step.processor == Kept) {
            // This breaks a run of polls that gave way: gave way, kept, gave way leaves the window
            // at 20us, where two in a row would have closed it.
            window.kept_processor();
          } else {
            // Just within and past the default longest absence.
            window.gave_way(step.processor == GaveWay ? 250us : 251us, now);
          }
          break;
        case Step::Pass:
          // The end of a backoff does not reopen the window by itself: after the full 50ms it is
          // still 0us, and the next 10us wait opens it to 10us.
          now += step.a;
          break;
      }
      EXPECT_EQ(window.window(now), step.expect) << "after step " << i;
    }
  }
}

// A wait of 0us equals this cap, and a wait equal to the cap otherwise opens the window, so the
// result must still be held to zero.
TEST(PollWindow, ACapOfZeroNeverPolls) {
  PollWindow window({.cap = 0us});
  const PollWindow::Time now{};
  for (const Duration waited : {0us, 1us, 10us, 1000us}) {
    window.waited(waited, now);
    EXPECT_EQ(window.window(now), 0us) << waited.count();
  }
}

}  // namespace
}  // namespace orvane::webtransport
