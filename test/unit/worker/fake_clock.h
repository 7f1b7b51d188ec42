#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "worker/clock.h"

namespace orvane::worker::testing {

// Time that moves only when the test says so. The worker's coroutines run on the
// test's io_context; run_until() moves time forward and wakes every alarm at
// exactly its deadline on the way, so a test sees what the worker does at each
// moment and nothing depends on how fast the machine is.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(asio::io_context& io) : io_(io) {}

  SteadyTime now() const override { return now_; }
  std::unique_ptr<Alarm> make_alarm() override { return std::make_unique<FakeAlarm>(*this); }

  // Runs what is ready without letting any time pass.
  void settle() {
    io_.restart();
    io_.poll();
  }

  void run_until(SteadyTime until) {
    for (settle(); auto next = earliest_deadline(); settle()) {
      if (*next > until) break;
      now_ = std::max(now_, *next);
      for (FakeAlarm* alarm : alarms_) alarm->ring_if_due(now_);
    }
    now_ = std::max(now_, until);
    settle();
  }
  void run_for(std::chrono::steady_clock::duration span) { run_until(now_ + span); }

  // How often a worker went to sleep, and how often something woke it early.
  std::size_t sleeps() const { return sleeps_; }
  std::size_t wakes() const { return wakes_; }

 private:
  class FakeAlarm final : public Alarm {
   public:
    explicit FakeAlarm(FakeClock& clock) : clock_(clock), timer_(clock.io_) {
      clock_.alarms_.push_back(this);
    }
    ~FakeAlarm() override { std::erase(clock_.alarms_, this); }

    asio::awaitable<void> sleep_until(SteadyTime deadline) override {
      clock_.count_sleep();
      if (!woken_ && deadline > clock_.now_) {
        deadline_ = deadline;
        timer_.expires_at(std::chrono::steady_clock::time_point::max());
        (void)co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        deadline_.reset();
      }
      woken_ = false;
    }
    void wake() override {
      ++clock_.wakes_;
      woken_ = true;
      timer_.cancel();
    }
    // Turns cost nothing on this clock.
    void wake_in_this_turn() override { wake(); }

    std::optional<SteadyTime> deadline() const { return deadline_; }
    void ring_if_due(SteadyTime now) {
      if (deadline_ && *deadline_ <= now) timer_.cancel();
    }

   private:
    FakeClock& clock_;
    asio::steady_timer timer_;
    std::optional<SteadyTime> deadline_;
    bool woken_ = false;
  };

  std::optional<SteadyTime> earliest_deadline() const {
    std::optional<SteadyTime> earliest;
    for (const FakeAlarm* alarm : alarms_) {
      if (const auto deadline = alarm->deadline();
          deadline && (!earliest || *deadline < earliest)) {
        earliest = deadline;
      }
    }
    return earliest;
  }

  // A worker that sleeps again and again while no time passes is spinning; a
  // test should fail on that rather than hang.
  void count_sleep() {
    ++sleeps_;
    if (now_ != last_sleep_at_) {
      last_sleep_at_ = now_;
      sleeps_at_this_moment_ = 0;
    }
    if (++sleeps_at_this_moment_ > kMaxSleepsAtOneMoment) {
      throw std::logic_error("the worker sleeps again and again while no time passes");
    }
  }

  static constexpr std::size_t kMaxSleepsAtOneMoment = 100000;

  asio::io_context& io_;
  SteadyTime now_{std::chrono::hours(1)};
  std::vector<FakeAlarm*> alarms_;
  std::size_t sleeps_ = 0;
  std::size_t wakes_ = 0;
  SteadyTime last_sleep_at_{};
  std::size_t sleeps_at_this_moment_ = 0;
};

}  // namespace orvane::worker::testing
