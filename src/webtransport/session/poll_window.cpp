#include "webtransport/session/poll_window.h"

#include <algorithm>

namespace orvane::webtransport {

PollWindow::Duration PollWindow::window(Time now) const {
  return off(now) ? Duration::zero() : window_;
}

// Work that came within the cap would have been found by a long enough window, so
// the window grows towards it; a wait past the cap would only have been burnt.
void PollWindow::waited(Duration waited, Time now) {
  if (off(now)) return;
  if (waited > limits_.cap) {
    if (++long_waits_ >= limits_.long_waits_to_close) window_ = Duration::zero();
  } else {
    long_waits_ = 0;
    window_ = std::min(limits_.cap, std::max(limits_.grow_start, window_ * 2));
  }
}

void PollWindow::kept_processor() {
  gave_way_ = 0;
  backoff_ = limits_.backoff;
}

void PollWindow::gave_way(Duration away, Time now) {
  if (away > limits_.long_absence || ++gave_way_ >= limits_.gave_way_to_close)
    close_for_backoff(now);
}

void PollWindow::close_for_backoff(Time now) {
  gave_way_ = 0;
  window_ = Duration::zero();
  off_until_ = now + backoff_;
  backoff_ = std::min(limits_.longest_backoff, backoff_ * 2);
}

}  // namespace orvane::webtransport
