#pragma once

#include <algorithm>
#include <chrono>

namespace orvane::relay {

// Storm control for one session: a token bucket for the frames that go to every other
// session (broadcast, multicast, unknown destination), which cost the relay one copy per
// receiver. It holds a second's worth of frames, so bursts such as a machine's start-up
// pass while a flood is cut to the rate.
class FloodLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FloodLimiter(unsigned frames_per_second)
      : rate_(frames_per_second), tokens_(frames_per_second) {}

  bool allow(Clock::time_point now) {
    if (last_ != Clock::time_point{}) {
      const double elapsed = std::chrono::duration<double>(now - last_).count();
      tokens_ = std::min<double>(rate_, tokens_ + std::max(0.0, elapsed) * rate_);
    }
    last_ = now;
    if (tokens_ < 1.0) return false;
    tokens_ -= 1.0;
    return true;
  }

 private:
  double rate_;
  double tokens_;
  Clock::time_point last_{};
};

}  // namespace orvane::relay
