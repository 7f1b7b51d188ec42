#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::client {

// Lets a watcher on the JavaScript side sleep until there is news instead of polling:
// the worker calls notify() when it has queued a frame, status_changed() when it changed
// a flag and failed() when it recorded a failure. Without a hook each costs one atomic
// load.
class ClientEvents {
 public:
  void notify() {
    if (!watched_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    if (wake_) wake_();
  }

  // Counts up on every status change and failure, so that a watcher woken for frames
  // skips looking at anything else when it has not moved.
  std::uint64_t news() const { return news_.load(std::memory_order_acquire); }

  void failed() {
    news_.fetch_add(1, std::memory_order_acq_rel);
    notify();
  }

  // The derived status after the worker changed a flag. Changes are kept in order for
  // the watcher, which would otherwise see only the latest of changes made in quick
  // succession (Connecting and Connected come microseconds apart).
  void status_changed(std::int32_t status) {
    news_.fetch_add(1, std::memory_order_acq_rel);
    if (!watched_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    if (status != last_status_) {
      last_status_ = status;
      if (status_changes_.size() == kMaxStatusChanges) status_changes_.pop_front();
      status_changes_.push_back(status);
    }
    // A flag changed even when the status did not (a lost session stays Connected).
    if (wake_) wake_();
  }

  std::vector<std::int32_t> take_status_changes() {
    std::lock_guard lock(mutex_);
    std::vector<std::int32_t> changes(status_changes_.begin(), status_changes_.end());
    status_changes_.clear();
    return changes;
  }

  // The hook runs on the worker's thread and must return at once. Once this has
  // returned, the hook it replaced is not running and never runs again. The answer
  // names this hook for clear_wake().
  std::uint64_t set_wake(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    watched_.store(static_cast<bool>(wake_), std::memory_order_release);
    last_status_ = -1;
    status_changes_.clear();
    return ++generation_;
  }

  // Removes the hook if it is still the one that set_wake() named so; a later
  // watcher's hook stays. The same guarantee as set_wake() holds once this returns.
  void clear_wake(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return;
    wake_ = nullptr;
    watched_.store(false, std::memory_order_release);
  }

 private:
  // A watcher that does not keep up sees the latest changes only.
  static constexpr std::size_t kMaxStatusChanges = 64;

  std::atomic<bool> watched_{false};
  std::atomic<std::uint64_t> news_{0};
  std::mutex mutex_;
  std::function<void()> wake_;
  std::uint64_t generation_ = 0;
  std::int32_t last_status_ = -1;
  std::deque<std::int32_t> status_changes_;
};

// Why the latest connection attempt failed or the latest session ended. The code is
// one of a small stable set that programs may compare; the text is the log's.
struct Failure {
  std::string code;
  std::string text;
  std::uint64_t serial = 0;  // 1 for the first failure of a client, then counting up
};

class FailureCell {
 public:
  void record(std::string code, std::string text) {
    std::lock_guard lock(mutex_);
    const std::uint64_t serial = latest_ ? latest_->serial + 1 : 1;
    latest_ = Failure{std::move(code), std::move(text), serial};
  }
  std::optional<Failure> load() const {
    std::lock_guard lock(mutex_);
    return latest_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Failure> latest_;
};

// Counters of one client, each written by one side and read whenever JavaScript asks;
// relaxed, since a snapshot needs no order between them.
struct ClientStats {
  using Counter = std::atomic<std::uint64_t>;
  Counter frames_in{0};
  Counter bytes_in{0};
  Counter frames_out{0};  // frames handed to the session, whole or as their first chunk
  Counter bytes_out{0};
  Counter frames_refused{0};  // send() answered false
  Counter reassemblies{0};
  Counter frames_given_up{0};  // split frames dropped with chunks missing
  Counter reconnects{0};       // sessions opened after the first one
  Counter sessions{0};
  Counter connected_nanos{0};  // sessions that have ended, summed
  // Steady-clock time at which the current session opened; 0 while there is none.
  Counter session_opened_at{0};
  Counter smoothed_rtt_nanos{0};        // of the current or latest session; 0 before any
  Counter packets_dropped_unread{0};    // by the kernel at a session's socket
  Counter datagrams_dropped_unread{0};  // by a session past its receive buffer

  static std::uint64_t now_nanos() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  void add(Counter& counter, std::uint64_t amount = 1) {
    counter.fetch_add(amount, std::memory_order_relaxed);
  }
  void session_opened() {
    if (sessions.fetch_add(1, std::memory_order_relaxed) > 0) add(reconnects);
    session_opened_at.store(now_nanos(), std::memory_order_relaxed);
  }
  void session_closed() {
    const std::uint64_t opened = session_opened_at.exchange(0, std::memory_order_relaxed);
    if (opened != 0) add(connected_nanos, now_nanos() - opened);
  }
  // Ended sessions plus the open one so far.
  std::uint64_t time_connected_nanos() const {
    const std::uint64_t opened = session_opened_at.load(std::memory_order_relaxed);
    const std::uint64_t ended = connected_nanos.load(std::memory_order_relaxed);
    return opened == 0 ? ended : ended + (now_nanos() - opened);
  }
};

}  // namespace orvane::client
