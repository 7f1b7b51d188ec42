/*
 * Carries sessions and wake-ups from worker threads to the relay thread. Workers only ring the
 * bell or post a handler; the link list, the accepted queue and the closed flag are used on the
 * relay side, which is why they have no lock.
 */
#include "relay/switch_side.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

namespace orvane::relay {

void SwitchSide::wake() {
  if (bell_.ring()) asio::post(executor_, [self = shared_from_this()] { self->serve_workers(); });
}

void SwitchSide::hand_accepted(std::shared_ptr<SessionLink> link) {
  asio::post(executor_, [self = shared_from_this(), link = std::move(link)]() mutable {
    if (self->closed_) return;  // dropping the link closes the session on its worker
    self->accepted_.push_back(std::move(link));
    self->accept_waiters_.notify_all();
  });
}

void SwitchSide::serve_workers() {
  // Answered before the flags are read, so a link marked readable after its turn can ring for
  // another pass.
  bell_.answer();
  for (SessionLink* link : links_) {
    if (link->readable.exchange(false)) link->readable_waiters.notify_all();
  }
}

asio::awaitable<std::shared_ptr<SessionLink>> SwitchSide::accept() {
  const auto executor = co_await asio::this_coro::executor;
  // Checked again after each wake-up, since notify_all wakes every waiter but one session
  // satisfies only one.
  while (accepted_.empty() && !closed_) {
    co_await accept_waiters_.wait_until(executor, std::chrono::steady_clock::time_point::max());
  }
  if (closed_) co_return nullptr;
  auto link = std::move(accepted_.front());
  accepted_.pop_front();
  co_return link;
}

void SwitchSide::close() {
  closed_ = true;
  accepted_.clear();
  accept_waiters_.notify_all();
}

}  // namespace orvane::relay
