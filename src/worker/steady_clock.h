#pragma once

#include <utility>

#include <asio/any_io_executor.hpp>

#include "worker/clock.h"

namespace orvane::worker {

// The steady clock, with alarms on timers of the worker's own executor.
class SteadyClock final : public Clock {
 public:
  explicit SteadyClock(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Alarm> make_alarm() override;

 private:
  asio::any_io_executor executor_;
};

}  // namespace orvane::worker
