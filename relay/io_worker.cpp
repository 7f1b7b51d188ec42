#include "relay/io_worker.h"

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "relay/switch_side.h"

namespace orvane::relay {
namespace {

// A busy session yields the loop after this many datagrams, so that it cannot starve the others.
constexpr int kDatagramsPerTurn = 64;

}  // namespace

IoWorker::IoWorker(std::shared_ptr<SwitchSide> switch_side,
                   std::shared_ptr<ThreadCounters> counters)
    : switch_side_(std::move(switch_side)), counters_(std::move(counters)) {}

IoWorker::~IoWorker() {
  if (thread_.joinable()) stop();
}

webtransport::Result<void> IoWorker::open(webtransport::ServerConfig config) {
  auto endpoint = webtransport::ServerEndpoint::create(io_, std::move(config));
  if (!endpoint) return endpoint.error();
  endpoint_.emplace(std::move(endpoint).value());
  return {};
}

asio::ip::udp::endpoint IoWorker::local_endpoint() const {
  return endpoint_->local_endpoint();
}

void IoWorker::start() {
  asio::co_spawn(io_, accept_sessions(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

void IoWorker::stop() {
  // The sessions see their connections close and their pumps end; then run() returns.
  asio::post(io_, [this] {
    if (endpoint_) endpoint_->close();
    work_.reset();
  });
  if (thread_.joinable()) thread_.join();
  endpoint_.reset();
}

void IoWorker::wake() {
  // Handlers hold the worker weakly: one queued after the thread ended must not keep alive
  // the io_context that holds it.
  if (bell_.ring()) {
    asio::post(io_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->serve_switch();
    });
  }
}

void IoWorker::receive_handed_over(webtransport::Bytes packet, asio::ip::udp::endpoint from) {
  asio::post(io_, [weak = weak_from_this(), packet = std::move(packet), from] {
    const auto self = weak.lock();
    if (self && self->endpoint_) self->endpoint_->receive_handed_over(packet, from);
  });
}

void IoWorker::probe(std::shared_ptr<SessionLink> link, std::chrono::steady_clock::duration timeout,
                     std::function<void(bool)> on_answer) {
  asio::post(io_, [weak = weak_from_this(), link = std::move(link), timeout,
                   on_answer = std::move(on_answer)]() mutable {
    const auto self = weak.lock();
    if (!self) return;
    const auto found = self->sessions_.find(link.get());
    if (found == self->sessions_.end()) {
      on_answer(false);
      return;
    }
    asio::co_spawn(
        self->io_,
        [session = found->second, timeout,
         on_answer = std::move(on_answer)]() -> asio::awaitable<void> {
          // The session's state outlives its handle for as long as the probe waits.
          on_answer(co_await session->answers_within(timeout));
        },
        asio::detached);
  });
}

webtransport::ServerStats IoWorker::stats() {
  std::promise<webtransport::ServerStats> read;
  auto stats = read.get_future();
  asio::post(io_, [this, &read] {
    read.set_value(endpoint_ ? endpoint_->stats() : webtransport::ServerStats{});
  });
  return stats.get();
}

asio::awaitable<void> IoWorker::accept_sessions() {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await endpoint_->accept();
    if (!accepted) co_return;
    webtransport::ServerSession session = std::move(accepted).value();
    auto link = std::make_shared<SessionLink>(session.peer(), session.path(), shared_from_this(),
                                              counters_);
    switch_side_->hand_accepted(link);
    asio::co_spawn(executor, pump(std::move(session), std::move(link)), asio::detached);
  }
}

asio::awaitable<void> IoWorker::pump(webtransport::ServerSession session,
                                     std::shared_ptr<SessionLink> link) {
  const auto executor = co_await asio::this_coro::executor;
  sessions_[link.get()] = &session;
  bool ended = false;
  while (!ended) {
    co_await session.wait_readable(std::chrono::steady_clock::time_point::max());
    bool arrived = false;
    for (int taken = 0; taken < kDatagramsPerTurn; ++taken) {
      auto received = session.try_receive_datagram();
      if (!received) break;
      if (!received->ok()) {
        link->end_reason = received->error().text();
        link->ended.store(true);
        ended = true;
        break;
      }
      if (link->inbound.try_push(received->value())) {
        arrived = true;
      } else {
        ++counters_->inbound_dropped;
      }
    }
    if ((arrived || ended) && !link->readable.exchange(true)) switch_side_->wake();
    if (!ended) co_await asio::post(executor, asio::use_awaitable);
  }
  sessions_.erase(link.get());
}

void IoWorker::serve_switch() {
  bell_.answer();
  for (const auto& [link, session] : sessions_) {
    if (!link->has_work.exchange(false)) continue;
    while (auto datagram = link->outbound.try_pop()) {
      if (!session->send_datagram(*datagram)) ++counters_->sends_refused;
    }
    if (link->close_requested.load()) session->close(link->close_code, link->close_reason);
  }
}

}  // namespace orvane::relay
