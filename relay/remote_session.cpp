#include "relay/remote_session.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "relay/io_worker.h"
#include "relay/switch_side.h"

namespace orvane::relay {

RemoteSession::RemoteSession(std::shared_ptr<SessionLink> link,
                             std::shared_ptr<SwitchSide> switch_side)
    : link_(std::move(link)), switch_side_(std::move(switch_side)) {
  switch_side_->attach(*link_);
}

RemoteSession::~RemoteSession() {
  if (!link_) return;  // moved from
  switch_side_->detach(*link_);
  close(0, "");
}

webtransport::Result<void> RemoteSession::send_datagram(std::span<const std::uint8_t> payload) {
  if (!is_open()) return webtransport::Error{"not connected"};
  webtransport::Bytes datagram(payload.begin(), payload.end());
  if (!link_->outbound.try_push(datagram)) return webtransport::Error{"send queue full"};
  if (!link_->has_work.exchange(true)) link_->worker->wake();
  return {};
}

std::optional<webtransport::Result<webtransport::Bytes>> RemoteSession::try_receive_datagram() {
  if (auto datagram = link_->inbound.try_pop()) {
    ++received_;
    return std::move(*datagram);
  }
  // Everything that arrived before the end is taken first.
  if (link_->ended.load()) return webtransport::Error{link_->end_reason};
  if (closed_) return webtransport::Error{"session closed"};
  return std::nullopt;
}

void RemoteSession::caught_up() {
  // Stored before the flag is read, as the worker sets the flag before it reads the count:
  // one of the two sees the other's write.
  link_->handled_by_switch.store(received_);
  if (link_->worker_waits.load() && link_->worker_waits.exchange(false)) {
    link_->worker->resume(link_);
  }
}

asio::awaitable<void> RemoteSession::wait_readable(std::chrono::steady_clock::time_point deadline) {
  // Cleared before looking, so that the worker rings for anything pushed after the look.
  link_->readable.store(false);
  if (!link_->inbound.empty() || link_->ended.load() || closed_) co_return;
  co_await link_->readable_waiters.wait_until(co_await asio::this_coro::executor, deadline);
}

bool RemoteSession::is_open() const {
  return !closed_ && !link_->ended.load();
}

asio::awaitable<bool> RemoteSession::answers_within(std::chrono::steady_clock::duration timeout) {
  struct Outcome {
    bool known = false;
    bool answered = false;
  };
  auto outcome = std::make_shared<Outcome>();
  link_->worker->probe(link_, timeout,
                       [outcome, link = link_, executor = switch_side_->executor()](bool answered) {
                         asio::post(executor, [outcome, link, answered] {
                           *outcome = {.known = true, .answered = answered};
                           link->probe_waiters.notify_all();
                         });
                       });
  // The worker's answer takes a hop back; it is given a little longer than the probe.
  const auto deadline = std::chrono::steady_clock::now() + timeout + std::chrono::milliseconds(200);
  const auto executor = co_await asio::this_coro::executor;
  while (!outcome->known && std::chrono::steady_clock::now() < deadline) {
    co_await link_->probe_waiters.wait_until(executor, deadline);
  }
  co_return outcome->answered;
}

void RemoteSession::close(std::uint32_t code, std::string_view reason) {
  if (closed_) return;
  closed_ = true;
  link_->close_code = code;
  link_->close_reason = std::string(reason);
  link_->close_requested.store(true);
  if (!link_->has_work.exchange(true)) link_->worker->wake();
  link_->readable_waiters.notify_all();
}

}  // namespace orvane::relay
