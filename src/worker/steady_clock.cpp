#include "worker/steady_clock.h"

#include <optional>
#include <utility>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace orvane::worker {
namespace {

// The handler that resumes a coroutine suspended in a wait of its own making; calling it resumes
// the coroutine, destroying it uncalled destroys the coroutine's frame.
using Sleeper = asio::async_result<asio::use_awaitable_t<>, void()>::handler_type;

// One timer for every wait, armed only when the deadline changes: between heartbeats a
// loop sleeps until the same deadline again and again, and each arming can cost a system
// call. A wake resumes the sleeper itself rather than cancelling the timer, whose
// cancellation would cost the worker a turn of its own.
//
// While the loop sleeps, its state (and the sleeping coroutine's handler in it) is owned
// only by what the io_context holds: the timer's pending wait, or a posted wake. The
// coroutine owns this alarm, so an alarm that owned them too would keep itself alive; this
// way an io_context that goes away while the loop sleeps still takes the loop with it.
class TimerAlarm final : public Alarm {
 public:
  explicit TimerAlarm(const asio::any_io_executor& executor) : timer_(executor) {}

  asio::awaitable<void> sleep_until(SteadyTime deadline) override {
    if (!awake_->woken) {
      arm_for(deadline);
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
          [this](Sleeper handler) {
            awake_->sleeper.emplace(std::move(handler));
            awake_.reset();
          },
          asio::use_awaitable);
      // Whoever resumed the loop holds the state.
      awake_ = state_.lock();
    }
    // A wake that came while the sleep was ending is one for this sleep.
    awake_->woken = false;
  }

  // The caller may be a handler that the resumed loop would re-enter (the session's own
  // event, for one), so the sleep ends in a turn of its own.
  void wake() override {
    const std::shared_ptr<State> state = state_.lock();
    if (!state) return;
    if (auto sleeper = take_sleeper(*state)) {
      asio::post(timer_.get_executor(),
                 [state, sleeper = std::move(*sleeper)]() mutable { sleeper(); });
    }
  }

  void wake_in_this_turn() override {
    const std::shared_ptr<State> state = state_.lock();
    if (!state) return;
    if (auto sleeper = take_sleeper(*state)) (*sleeper)();
  }

 private:
  struct State {
    std::optional<Sleeper> sleeper;
    // The deadline of the timer's wait still pending, if one is.
    std::optional<SteadyTime> armed_for;
    bool woken = false;
  };

  void arm_for(SteadyTime deadline) {
    if (awake_->armed_for == deadline) return;
    awake_->armed_for = deadline;
    timer_.expires_at(deadline);
    // A wait cancelled by re-arming, or by this alarm's end, does nothing; one that expired
    // after the alarm was re-armed for another deadline does nothing either.
    timer_.async_wait([state = awake_, deadline](const asio::error_code& error) {
      if (error || state->armed_for != deadline) return;
      state->armed_for.reset();
      if (auto sleeper = std::exchange(state->sleeper, std::nullopt)) (*sleeper)();
    });
  }

  // The sleeper to resume, or nothing when the loop is awake: then the wake ends its next
  // sleep at once, so a wake between the loop's last look and its sleep is never lost.
  static std::optional<Sleeper> take_sleeper(State& state) {
    if (!state.sleeper) state.woken = true;
    return std::exchange(state.sleeper, std::nullopt);
  }

  asio::steady_timer timer_;
  // Held here only while the loop is awake; see above.
  std::shared_ptr<State> awake_ = std::make_shared<State>();
  std::weak_ptr<State> state_ = awake_;
};

}  // namespace

std::unique_ptr<Alarm> SteadyClock::make_alarm() {
  return std::make_unique<TimerAlarm>(executor_);
}

}  // namespace orvane::worker
