#pragma once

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
// thread. All hooks are removed again when this goes.
class LoopWakeups {
 public:
  LoopWakeups(asio::any_io_executor executor, const std::shared_ptr<Alarm>& alarm,
              SessionLink& session, WorkerInputs& worker);
  ~LoopWakeups();
  LoopWakeups(const LoopWakeups&) = delete;
  LoopWakeups& operator=(const LoopWakeups&) = delete;

 private:
  SessionLink& session_;
  WorkerInputs& worker_;
};

}  // namespace orvane::worker
