#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace orvane::worker {

// What a thread other than the worker's may do to it: stop its loop at once, and wait
// (bounded) until the thread has released everything it owns. Used when the JavaScript
// environment that made the client is torn down, so that no client thread outlives
// its environment by more than a short wait.
class WorkerLifetime {
 public:
  // Worker thread: the loop is about to run and interrupt stops it. False when an
  // interrupt came first; the loop is then not to run at all.
  bool begin(std::function<void()> interrupt) {
    std::lock_guard lock(mutex_);
    if (interrupted_) return false;
    interrupt_ = std::move(interrupt);
    return true;
  }

  // Worker thread: the loop has returned and is about to be destroyed.
  void leave() {
    std::lock_guard lock(mutex_);
    interrupt_ = nullptr;
  }

  // Worker thread: everything it owned is gone; only the thread's own exit remains.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      interrupt_ = nullptr;
      finished_ = true;
    }
    finished_changed_.notify_all();
  }

  // Any thread. Stops the loop where it is: suspended tasks are dropped, not resumed.
  void interrupt() {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
    if (interrupt_) interrupt_();
  }

  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

  // Any thread: whether the worker finished before the deadline.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return finished_changed_.wait_until(lock, deadline, [this] { return finished_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable finished_changed_;
  std::function<void()> interrupt_;
  bool interrupted_ = false;
  bool finished_ = false;
};

}  // namespace orvane::worker
