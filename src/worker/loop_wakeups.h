#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "worker/clock.h"
#include "worker/connection_worker.h"
#include "worker/session_link.h"

namespace orvane::worker {

// Everything that should end a sleep of the session loop wakes its alarm: the
// session's events, on the loop's own thread, and from the JavaScript thread the
// first datagram put into an empty outbound queue, the release of the queue's
// sending end (the object was collected) and a stop request. Those are posted to
// the loop's executor, so that the alarm is only ever touched on the loop's
// thread, and only while the loop is about to sleep or sleeps: a loop that is
// awake looks at everything again anyway. A posted wake runs in a turn of its
// own, so it resumes the loop at once; a session's event may come from within
// the session's own handlers, so that one resumes the loop a turn later. All
// hooks are removed when this goes.
class LoopWakeups {
 public:
  LoopWakeups(asio::any_io_executor executor, const std::shared_ptr<Alarm>& alarm,
              SessionLink& session, WorkerInputs& worker);
  ~LoopWakeups();
  LoopWakeups(const LoopWakeups&) = delete;
  LoopWakeups& operator=(const LoopWakeups&) = delete;

  // The loop is about to sleep. It looks at its sources once more after this: what
  // came before is seen then, what comes after wakes it.
  void arm() { armed_->store(true); }
  void disarm() { armed_->store(false); }

 private:
  std::shared_ptr<std::atomic<bool>> armed_ = std::make_shared<std::atomic<bool>>(false);
  SessionLink& session_;
  WorkerInputs& worker_;
};

}  // namespace orvane::worker
