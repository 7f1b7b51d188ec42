#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace orvane::webtransport {

// Coroutines waiting for a state change, each on a timer of its own: notify_all()
// wakes them all early. Everything runs on one thread, so a waiter that checked
// its condition before waiting cannot miss a notification.
class WakeList {
 public:
  void notify_all() {
    for (asio::steady_timer* timer : timers_) timer->cancel();
  }

  asio::awaitable<void> wait_until(asio::any_io_executor executor,
                                   std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(executor, deadline);
    Registration registration(*this, timer);
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }

 private:
  // Unregisters also when the waiting coroutine is destroyed without resuming.
  class Registration {
   public:
    Registration(WakeList& list, asio::steady_timer& timer) : list_(list), timer_(&timer) {
      list_.timers_.push_back(timer_);
    }
    ~Registration() { std::erase(list_.timers_, timer_); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    WakeList& list_;
    asio::steady_timer* timer_;
  };

  std::vector<asio::steady_timer*> timers_;
};

}  // namespace orvane::webtransport
