#pragma once

#include <deque>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "relay/session_link.h"
#include "relay/spsc_queue.h"
#include "webtransport/session/wake_list.h"

namespace orvane::relay {

// The relay thread's end of every session link: workers hand it the sessions they accept
// and ring it when sessions have datagrams for it or end.
class SwitchSide : public std::enable_shared_from_this<SwitchSide> {
 public:
  explicit SwitchSide(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  const asio::any_io_executor& executor() const { return executor_; }

  // From worker threads.
  void wake();
  void hand_accepted(std::shared_ptr<SessionLink> link);

  // On the relay thread. The next accepted session, or null once closed.
  asio::awaitable<std::shared_ptr<SessionLink>> accept();
  void close();
  void attach(SessionLink& link) { links_.push_back(&link); }
  void detach(SessionLink& link) { std::erase(links_, &link); }

 private:
  void serve_workers();

  asio::any_io_executor executor_;
  Doorbell bell_;
  std::vector<SessionLink*> links_;
  std::deque<std::shared_ptr<SessionLink>> accepted_;
  webtransport::WakeList accept_waiters_;
  bool closed_ = false;
};

}  // namespace orvane::relay
