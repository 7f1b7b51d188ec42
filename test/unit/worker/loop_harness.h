/*
 * Runs a single session loop under the test's control, with time from a FakeClock and traffic
 * through a FakeSession. start() spawns the loop on the test's io_context and settles it, after
 * which a test queues, delivers or transmits datagrams and moves the clock to let the loop react.
 * The loop's result lands in outcome, which stays empty while the loop runs. The builders at the
 * top produce the datagrams that tests send or compare with.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "client/client_shared.h"
#include "fake_clock.h"
#include "fake_session.h"
#include "protocol/encode.h"
#include "worker/connection_worker.h"
#include "worker/session_loop.h"

namespace orvane::worker::testing {

using client::Bytes;

inline constexpr client::MacAddress kMac{0x52, 0x54, 0x0a, 0x0b, 0x0c, 0x0d};

inline Bytes register_datagram() {
  return protocol::encode_register(kMac);
}
inline Bytes heartbeat_datagram() {
  return protocol::encode_heartbeat();
}

// Control text travels behind a kind byte of 0x00.
inline Bytes control_datagram(const std::string& text) {
  Bytes datagram{0x00};
  datagram.insert(datagram.end(), text.begin(), text.end());
  return datagram;
}

// A whole frame whose bytes say which one it is.
inline Bytes numbered_frame_datagram(std::uint32_t number) {
  return {0x01, static_cast<std::uint8_t>(number >> 24), static_cast<std::uint8_t>(number >> 16),
          static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number)};
}

// The JavaScript side's ends of both queues, and the worker's inputs with the others.
struct ClientEnds {
  client::QueueSender<Bytes> outbound;
  client::QueueReceiver<Bytes> inbound;
  WorkerInputs worker;
};

inline ClientEnds make_client_ends() {
  auto [outbound_sender, outbound_receiver] = client::make_queue<Bytes>();
  auto [inbound_sender, inbound_receiver] = client::make_queue<Bytes>();
  return ClientEnds{
      .outbound = std::move(outbound_sender),
      .inbound = std::move(inbound_receiver),
      .worker = WorkerInputs{.outbound = std::move(outbound_receiver),
                             .inbound = std::move(inbound_sender),
                             .url = "https://relay.test/",
                             .certificate_hash = std::nullopt,
                             .cells = {},
                             .mac = kMac},
  };
}

// One session loop on the fake clock and a scripted session.
class LoopHarness : public ::testing::Test {
 protected:
  // Asks a loop that is still running to stop, and fails the test if it doesn't. Ending the
  // session is the second try; if even that leaves the loop running, the process aborts rather
  // than destroy objects a suspended coroutine still uses.
  ~LoopHarness() override {
    // A loop still running would outlive the session it uses.
    if (!loop_ || outcome) return;
    ends.worker.cells.shutdown_signal->request();
    clock.settle();
    if (outcome) return;
    ADD_FAILURE() << "a stop request did not end the loop";
    session.end("the test is over");
    clock.settle();
    if (!outcome) std::abort();
  }

  void start() {
    started_at = clock.now();
    loop_.emplace(session, ends.worker, clock);
    asio::co_spawn(io, loop_->run(), [this](std::exception_ptr failure, SessionOutcome result) {
      // Thrown from the completion handler, so it comes out of the clock call that was running the
      // io_context, in the test's own thread.
      if (failure) std::rethrow_exception(failure);
      outcome = result;
    });
    clock.settle();
  }

  void queue(Bytes datagram) { ASSERT_FALSE(ends.outbound.put(std::move(datagram))); }

  std::vector<Bytes> sent_payloads() const {
    std::vector<Bytes> payloads;
    for (const auto& sent : session.sent) payloads.push_back(sent.payload);
    return payloads;
  }

  // When each datagram equal to `payload` went, counted from the start.
  std::vector<std::chrono::milliseconds> times_sent(const Bytes& payload) const {
    // Whole milliseconds, rounded down: a datagram sent 15 s after start() gives 15000.
    std::vector<std::chrono::milliseconds> times;
    for (const auto& sent : session.sent) {
      if (sent.payload == payload) {
        times.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(sent.at - started_at));
      }
    }
    return times;
  }

  std::vector<Bytes> frames_received() {
    std::vector<Bytes> frames;
    // Empties the queue, so a second call returns only frames that arrived since.
    for (auto take = ends.inbound.try_take(); take.item; take = ends.inbound.try_take()) {
      frames.push_back(std::move(*take.item));
    }
    return frames;
  }

  // The order of these members matters: the clock refers to io and the session to the clock. loop_
  // comes last and is therefore destroyed first, while all it refers to still exists.
  asio::io_context io;
  FakeClock clock{io};
  FakeSession session{clock};
  ClientEnds ends = make_client_ends();
  SteadyTime started_at;
  std::optional<SessionOutcome> outcome;

 private:
  std::optional<SessionLoop> loop_;
};

}  // namespace orvane::worker::testing
