#include "worker/steady_clock.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace orvane::worker {
namespace {

// One timer for every wait: re-arming an existing timer is far cheaper than
// creating one per wait. A wake cancels the pending wait.
class TimerAlarm final : public Alarm {
 public:
  explicit TimerAlarm(asio::any_io_executor executor) : timer_(std::move(executor)) {}

  asio::awaitable<void> sleep_until(SteadyTime deadline) override {
    if (!woken_) {
      timer_.expires_at(deadline);
      // Expired or cancelled by a wake: either ends the sleep.
      (void)co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    woken_ = false;
  }

  void wake() override {
    woken_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool woken_ = false;
};

}  // namespace

std::unique_ptr<Alarm> SteadyClock::make_alarm() {
  return std::make_unique<TimerAlarm>(executor_);
}

}  // namespace orvane::worker
