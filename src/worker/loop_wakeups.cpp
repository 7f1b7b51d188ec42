#include "worker/loop_wakeups.h"

#include <asio/post.hpp>

namespace orvane::worker {

LoopWakeups::LoopWakeups(asio::any_io_executor executor, const std::shared_ptr<Alarm>& alarm,
                         SessionLink& session, WorkerInputs& worker)
    : session_(session), worker_(worker) {
  // A wake still on its way when the loop is over finds no alarm and does nothing.
  const std::weak_ptr<Alarm> target = alarm;
  auto from_any_thread = [executor, target, armed = armed_] {
    if (!armed->exchange(false)) return;
    asio::post(executor, [target] {
      if (const auto alarm = target.lock()) alarm->wake_in_this_turn();
    });
  };
  session_.set_event_callback([target] {
    if (const auto alarm = target.lock()) alarm->wake();
  });
  worker_.outbound.set_wake(from_any_thread);
  worker_.cells.shutdown_signal->set_wake(from_any_thread);
}

LoopWakeups::~LoopWakeups() {
  worker_.cells.shutdown_signal->set_wake(nullptr);
  worker_.outbound.set_wake(nullptr);
  session_.set_event_callback(nullptr);
}

}  // namespace orvane::worker
