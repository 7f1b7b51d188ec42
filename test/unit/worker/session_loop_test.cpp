/*
 * Checks a session loop from its first Register to its end: what it sends and when, how often it
 * wakes, and with which outcome and log line it stops. Nearly all tests run on virtual time, where
 * settle() lets the loop react at the present moment and run_for() carries it through its
 * deadlines. Send numbers count from 0 throughout: 0 is the Register, 1 the first heartbeat, and 2
 * whatever comes next. One test uses the real clock and a second thread to check that wakes cross
 * threads.
 */
#include "worker/session_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "captured_log.h"
#include "loop_harness.h"
#include "worker/steady_clock.h"

namespace orvane::worker::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

const Bytes kAssigned = control_datagram(R"({"type":"Assigned","ip":[10,0,2,15]})");

using SessionLoopTest = LoopHarness;

TEST_F(SessionLoopTest, ABacklogLeavesInOrderAfterRegisterAndHeartbeatAsTheSessionHasRoom) {
  constexpr std::uint32_t kBacklog = 20000;
  for (std::uint32_t i = 0; i < kBacklog; ++i) queue(numbered_frame_datagram(i));
  session.limit_room(64);
  start();
  // Each transmit() empties a full queue and so calls the loop back, which can then send 64 more.
  // The 20002 datagrams need 313 such fills, so the limit of 1000 rounds only stops a loop that
  // has stalled.
  for (int round = 0; round < 1000 && session.sent.size() < kBacklog + 2; ++round) {
    session.transmit();
    clock.settle();
  }

  // The fake counts a send into a full queue as a refusal, so zero shows that the loop asked for
  // room before each send.
  EXPECT_EQ(session.sends_while_full, 0u);
  std::vector<Bytes> expected{register_datagram(), heartbeat_datagram()};
  for (std::uint32_t i = 0; i < kBacklog; ++i) expected.push_back(numbered_frame_datagram(i));
  EXPECT_EQ(sent_payloads(), expected);
  // settle() never moves the clock, so the whole backlog left without waiting for a deadline.
  EXPECT_EQ(clock.now(), started_at);
  EXPECT_FALSE(outcome);
}

// And is written in the same turn, all of it together.
TEST_F(SessionLoopTest, AQueuedBurstLeavesAtOnceOnASingleWake) {
  start();
  const std::size_t wakes_before = clock.wakes();
  const std::size_t flushes_before = session.flushed_after.size();
  for (std::uint32_t i = 0; i < 3; ++i) queue(numbered_frame_datagram(i));
  clock.settle();  // no time passes: no tick could have sent them
  EXPECT_EQ(
      sent_payloads(),
      (std::vector<Bytes>{register_datagram(), heartbeat_datagram(), numbered_frame_datagram(0),
                          numbered_frame_datagram(1), numbered_frame_datagram(2)}));
  // Three puts but one wake: the later two find the loop already called.
  EXPECT_EQ(clock.wakes(), wakes_before + 1);
  // Each entry is the number of datagrams sent by the time of that flush. A single entry of 5
  // means the Register, the heartbeat and the three frames, with no flush in between.
  EXPECT_EQ(std::vector<std::size_t>(session.flushed_after.begin() + flushes_before,
                                     session.flushed_after.end()),
            std::vector<std::size_t>{5});
}

TEST_F(SessionLoopTest, AReceivedFrameIsHandledAtOnce) {
  start();
  session.deliver({0x01, 0xab, 0xcd});
  clock.settle();
  EXPECT_EQ(frames_received(), (std::vector<Bytes>{{0xab, 0xcd}}));
}

// The session's own counts grow over its life; the client's counters get each drop once,
// across the kernel's wrap of its count at 2^32.
TEST_F(SessionLoopTest, WhatTheSessionDroppedUnreadReachesTheCountersOnce) {
  start();
  const client::ClientStats& stats = *ends.worker.cells.stats;
  const auto counted = [&] {
    return std::pair(stats.packets_dropped_unread.load(), stats.datagrams_dropped_unread.load());
  };
  // The packet count is 32 bits wide and wraps between the last two readings. From 0xfffffffe to 3
  // is a step of 5, so the 64-bit counter goes on to 0x100000003. A repeated value, such as the
  // second 2 of the datagrams, adds nothing.
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> readings = {
      {4, 2}, {6, 2}, {0xffff'fffe, 3}, {3, 3}};
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
      {4, 2}, {6, 2}, {0xffff'fffe, 3}, {0x1'0000'0003, 3}};
  for (std::size_t i = 0; i < readings.size(); ++i) {
    // Lets the interval pass first, so that the next wake is late enough for the loop to look at
    // the figures again.
    clock.run_for(SessionLoop::kDropsNotedEvery);
    session.packets_dropped = readings[i].first;
    session.datagrams_dropped = readings[i].second;
    session.deliver({0x01, 0xab});  // the loop wakes, and notes its figures before it sleeps
    clock.settle();
    EXPECT_EQ(counted(), expected[i]) << "reading " << i;
  }
  // Sooner than the next look, but the session's end is one.
  session.packets_dropped = 5;
  session.deliver({0x01, 0xab});
  clock.settle();
  EXPECT_EQ(counted(), expected.back());
  session.end("the relay went away");
  clock.settle();
  ASSERT_TRUE(outcome);
  // The last look adds the step from 3 to 5, which the frame just before it was too early to bring
  // in.
  EXPECT_EQ(counted(), std::pair(std::uint64_t{0x1'0000'0005}, std::uint64_t{3}));
}

TEST_F(SessionLoopTest, DatagramsWaitingForRoomLeaveWhenTheSessionHasRoomAgain) {
  session.limit_room(2);  // just the Register and the first heartbeat
  start();
  queue(numbered_frame_datagram(7));
  clock.settle();
  EXPECT_EQ(session.sent.size(), 2u);
  // The queue was full, so emptying it calls the loop back; the waiting frame leaves without any
  // new put to wake the loop.
  session.transmit();
  clock.settle();
  EXPECT_EQ(session.sent.back().payload, numbered_frame_datagram(7));
  EXPECT_EQ(session.sends_while_full, 0u);
}

TEST_F(SessionLoopTest, AQueuedDatagramRefusedEndsTheSessionAndThoseBehindItStayQueued) {
  // Sends 0 and 1 are the Register and the heartbeat and send 2 is frame 0, so the refusal hits
  // frame 1.
  session.refuse_send(3, "datagram payload too large");
  start();
  for (std::uint32_t i = 0; i < 3; ++i) queue(numbered_frame_datagram(i));
  clock.settle();
  EXPECT_EQ(outcome, SessionOutcome::Lost);
  // Frame 1 had been taken from the queue when its send failed and isn't put back. Frame 2 was
  // never taken.
  auto left = ends.worker.outbound.try_take();
  EXPECT_EQ(left.item, numbered_frame_datagram(2));
}

TEST_F(SessionLoopTest, HeartbeatsFollowTheRegisterAtOnceAndThenEveryFifteenSeconds) {
  start();
  session.deliver(kAssigned);
  // Ends between two heartbeats, after the one at 90 s and before the one at 105 s.
  clock.run_for(100s);
  EXPECT_EQ(session.sent.at(1).payload, heartbeat_datagram());
  EXPECT_EQ(times_sent(heartbeat_datagram()),
            (std::vector<milliseconds>{0s, 15s, 30s, 45s, 60s, 75s, 90s}));
}

TEST_F(SessionLoopTest, AnIdleSessionSleepsUntilItsNextDeadline) {
  start();
  // The answer stops the Register repeats, whose own deadlines at 1, 3 and 7 s would add sleeps.
  session.deliver(kAssigned);
  clock.settle();
  const std::size_t sleeps_before = clock.sleeps();
  // Heartbeats fall due at 15, 30, 45, 60, 75 and 90 s, so six new sleeps are expected and the
  // bound leaves one to spare.
  clock.run_for(100s);
  // One sleep per heartbeat; a periodic tick would sleep thousands of times.
  EXPECT_LE(clock.sleeps() - sleeps_before, 7u);
}

TEST_F(SessionLoopTest, SendsAndShutdownFromAnotherThreadWakeTheRealLoop) {
  // The real clock and a second thread: the wakes cross threads through the executor.
  SteadyClock steady(io.get_executor());
  // Delivered before the loop exists, so no callback runs; the datagram waits in the session until
  // the loop reads it.
  session.deliver(kAssigned);  // no Register repeats among the sends counted below
  std::optional<SessionLoop> loop;
  loop.emplace(session, ends.worker, steady);
  // As in the supervisor, the loop goes when it has ended, and its alarm's timer with it.
  asio::co_spawn(io, loop->run(), [this, &loop](std::exception_ptr failure, SessionOutcome result) {
    if (failure) std::rethrow_exception(failure);
    outcome = result;
    // Destroying the loop here, in the thread that runs io, leaves nothing of it behind on the
    // io_context, so io.run() can return and the join below can finish.
    loop.reset();
  });
  std::thread worker([this] { io.run(); });
  // Far below the 15 s a loop would sleep until its next heartbeat if nothing woke it.
  const auto sends_reach = [this](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls the atomic count, since the loop's thread writes to the list of sent datagrams at the
    // same time.
    while (session.calls.load() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return session.calls.load() >= count;
  };
  EXPECT_TRUE(sends_reach(2));  // the Register and the first heartbeat
  queue(numbered_frame_datagram(1));
  EXPECT_TRUE(sends_reach(3));
  const auto requested_at = std::chrono::steady_clock::now();
  ends.worker.cells.shutdown_signal->request();
  // Only after the join may this thread read outcome and the sent payloads. The session raises its
  // call count before it stores the payload, so seeing the third call doesn't yet mean that the
  // payload is there.
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - requested_at, 10s);
  EXPECT_EQ(outcome, SessionOutcome::Stop);
  EXPECT_EQ(sent_payloads().at(2), numbered_frame_datagram(1));
}

// When an answer comes, what it says, and the times at which Registers are then expected, the
// first one at 0 s included. Without answered_after no answer is delivered.
struct RepeatCase {
  const char* name;
  std::optional<milliseconds> answered_after;
  std::string answer;
  std::vector<milliseconds> registers;
};

// GoogleTest finds this by argument lookup and prints the case's name in failure messages instead
// of its raw bytes.
void PrintTo(const RepeatCase& c, std::ostream* out) {
  *out << c.name;
}

// LoopHarness is already a Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class RegisterRepeatTest : public LoopHarness, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(RegisterRepeatTest, AnUnansweredRegisterIsRepeatedUntilTheFirstAssigned) {
  const RepeatCase& c = GetParam();
  start();
  if (c.answered_after) {
    clock.run_until(started_at + *c.answered_after);
    session.deliver(control_datagram(c.answer));
  }
  clock.run_until(started_at + 100s);
  EXPECT_EQ(session.sent.at(0).payload, register_datagram());
  EXPECT_EQ(session.sent.at(1).payload, heartbeat_datagram());
  EXPECT_EQ(times_sent(register_datagram()), c.registers);
  EXPECT_FALSE(outcome);
}

const std::string kAssignedText = R"({"type":"Assigned","ip":[10,0,2,15]})";

// The gaps between Registers are 1, 2, 4 and 8 s and then 15 s each, which gives 1, 3, 7, 15, 30
// and so on. An answer at 2 s comes after the repeat at 1 s and prevents the one at 3 s; an answer
// at 20 s prevents the one at 30 s. An Assigned without an address counts as an answer, other
// control text doesn't.
INSTANTIATE_TEST_SUITE_P(
    Answers, RegisterRepeatTest,
    ::testing::Values(
        RepeatCase{"AnsweredAtOnce", 500ms, kAssignedText, {0s}},
        RepeatCase{"AnsweredAfterTheFirstRepeat", 2s, kAssignedText, {0s, 1s}},
        RepeatCase{"AnsweredWithoutAnAddress", 2s, R"({"type":"Assigned"})", {0s, 1s}},
        RepeatCase{"OtherControlTextsAreNoAnswer",
                   2s,
                   R"({"type":"Heartbeat"})",
                   {0s, 1s, 3s, 7s, 15s, 30s, 45s, 60s, 75s, 90s}},
        RepeatCase{"AnsweredAfterTwentySeconds", 20s, kAssignedText, {0s, 1s, 3s, 7s, 15s}},
        RepeatCase{
            "NeverAnswered", std::nullopt, "", {0s, 1s, 3s, 7s, 15s, 30s, 45s, 60s, 75s, 90s}}),
    [](const ::testing::TestParamInfo<RepeatCase>& info) { return std::string(info.param.name); });

// prepare scripts the session before the loop starts, and trigger acts once the loop has settled;
// either may be empty. The loop must have ended once the time in after has passed, with this
// outcome and with record somewhere in the log.
struct OutcomeCase {
  const char* name;
  std::function<void(FakeSession&)> prepare;
  std::function<void(ClientEnds&, FakeSession&)> trigger;
  milliseconds after;  // of virtual time
  SessionOutcome outcome;
  std::string record;
};

void PrintTo(const OutcomeCase& c, std::ostream* out) {
  *out << c.name;
}

class SessionOutcomeTest : public LoopHarness, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(SessionOutcomeTest, EndsTheSessionWithItsOutcomeAndLogLine) {
  const OutcomeCase& c = GetParam();
  // Must exist before start(), because a refused first send ends the loop, and logs, inside
  // start().
  CapturedLog log;
  if (c.prepare) c.prepare(session);
  start();
  if (c.trigger) c.trigger(ends, session);
  // A span of 0 ms still runs whatever is ready, so the effect of the trigger is seen without time
  // passing.
  clock.run_for(c.after);
  EXPECT_EQ(outcome, c.outcome);
  EXPECT_NE(log.text().find(c.record), std::string::npos) << log.text();
}

auto refuse(std::size_t index, std::string text) {
  return [index, text](FakeSession& session) { session.refuse_send(index, text); };
}

// A refused first Register gives RegistrationFailed, but a refused repeat gives Lost, though both
// log the same line. Send 2 plays three parts here: the Register repeat at 1 s, the heartbeat at
// 15 s once an answer has come, or a datagram the trigger queued.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SessionOutcomeTest,
    ::testing::Values(
        OutcomeCase{
            "RegisterRefused", refuse(0, "not connected"), nullptr, 0ms,
            SessionOutcome::RegistrationFailed,
            CapturedLog::record("error",
                                "[WebTransport] Failed to send registration: not connected")},
        OutcomeCase{
            "RepeatedRegisterRefused", refuse(2, "not connected"), nullptr, 1s,
            SessionOutcome::Lost,
            CapturedLog::record("error",
                                "[WebTransport] Failed to send registration: not connected")},
        OutcomeCase{"FirstHeartbeatRefused", refuse(1, "peer does not support datagrams"), nullptr,
                    0ms, SessionOutcome::Lost,
                    CapturedLog::record("warning",
                                        "[WebTransport] Failed to send heartbeat: peer does not "
                                        "support datagrams")},
        OutcomeCase{"LaterHeartbeatRefused",
                    [](FakeSession& session) {
                      session.refuse_send(2, "not connected");
                      // Without this answer send 2 would be the Register repeat at 1 s instead of
                      // the second heartbeat.
                      session.deliver(kAssigned);
                    },
                    nullptr, 15s, SessionOutcome::Lost,
                    CapturedLog::record("warning",
                                        "[WebTransport] Failed to send heartbeat: not connected")},
        OutcomeCase{
            "QueuedDatagramRefused", refuse(2, "datagram payload too large"),
            [](ClientEnds& ends, FakeSession&) {
              ASSERT_FALSE(ends.outbound.put(numbered_frame_datagram(0)));
            },
            0ms, SessionOutcome::Lost,
            CapturedLog::record("error", "Failed to send datagram: datagram payload too large")},
        OutcomeCase{"SessionEnded", nullptr,
                    [](ClientEnds&, FakeSession& session) { session.end("idle timeout"); }, 0ms,
                    SessionOutcome::Lost,
                    CapturedLog::record("warning", "[WebTransport] Connection lost: idle timeout")},
        OutcomeCase{
            "ShutdownRequested", nullptr,
            [](ClientEnds& ends, FakeSession&) { ends.worker.cells.shutdown_signal->request(); },
            0ms, SessionOutcome::Stop,
            CapturedLog::record("info", "[WebTransport] Shutdown requested during connection")},
        OutcomeCase{"ObjectCollected", nullptr,
                    [](ClientEnds& ends, FakeSession&) {
                      // Moves the only sender into a local that dies at the end of the lambda,
                      // which closes the queue from the client's side.
                      client::QueueSender<Bytes> released = std::move(ends.outbound);
                    },
                    0ms, SessionOutcome::Stop,
                    CapturedLog::record("warning", "[WebTransport] TX channel disconnected")}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::worker::testing
