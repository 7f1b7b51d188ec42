#include "relay/relay_server.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "relay/options.h"
#include "relay/stdout_line.h"

namespace orvane::relay {
namespace {

// A busy session yields the loop after this many datagrams, so that it cannot starve the others.
constexpr int kDatagramsPerTurn = 64;

constexpr std::uint32_t kCloseCode = 0;

void rethrow_failure(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

RelayServer::RelayServer(webtransport::ServerEndpoint endpoint, AddressPool pool,
                         std::chrono::steady_clock::duration idle_timeout, spdlog::logger& log)
    : endpoint_(std::move(endpoint)),
      idle_timeout_(idle_timeout),
      log_(log),
      relay_(
          std::move(pool),
          [this](SessionId to,
                 std::span<const std::uint8_t> payload) -> webtransport::Result<void> {
            const auto found = live_.find(to);
            if (found == live_.end()) return webtransport::Error{"session ended"};
            return found->second->send_datagram(payload);
          },
          log) {}

asio::awaitable<void> RelayServer::accept_sessions() {
  accepting_ = true;
  const auto executor = co_await asio::this_coro::executor;
  while (!stopping_) {
    auto accepted = co_await endpoint_.accept();
    if (!accepted) {
      if (!stopping_) log_.error("accepting sessions failed: {}", accepted.error().text());
      break;
    }
    asio::co_spawn(executor, serve(std::move(accepted).value()), rethrow_failure);
  }
  accepting_ = false;
}

asio::awaitable<void> RelayServer::serve(webtransport::ServerSession session) {
  const std::string peer = endpoint_text(session.peer());
  const SessionId id = relay_.open_session(peer, std::chrono::steady_clock::now());
  live_[id] = &session;
  ++serving_;
  log_.info("session {}: accepted from {} at {}", id, peer, session.path());

  const auto executor = co_await asio::this_coro::executor;
  auto idle_deadline = std::chrono::steady_clock::now() + idle_timeout_;
  std::string reason;
  while (reason.empty()) {
    co_await session.wait_readable(idle_deadline);
    if (!live_.contains(id)) break;  // stop() has ended it
    for (int taken = 0; taken < kDatagramsPerTurn && reason.empty(); ++taken) {
      auto received = session.try_receive_datagram();
      if (!received) break;
      if (!received->ok()) {
        reason = received->error().text();
        break;
      }
      idle_deadline = std::chrono::steady_clock::now() + idle_timeout_;
      relay_.handle_datagram(id, received->value());
    }
    if (!reason.empty()) break;
    if (std::chrono::steady_clock::now() >= idle_deadline) {
      reason = "idle timeout";
      session.close(kCloseCode, reason);
      break;
    }
    co_await asio::post(executor, asio::use_awaitable);
  }
  if (live_.contains(id)) end_session(id, reason);
  --serving_;
}

asio::awaitable<void> RelayServer::serve_uplink(TapPort& tap) {
  uplink_ = &tap;
  relay_.attach_uplink([&tap](std::span<const std::uint8_t> frame) { return tap.write(frame); });
  log_.info("switching frames to and from TAP device {}", tap.name());
  ++serving_;
  co_await tap.read_frames(
      [this](std::span<const std::uint8_t> frame) { relay_.handle_uplink_frame(frame); }, log_);
  --serving_;
}

void RelayServer::end_session(SessionId id, std::string_view reason) {
  live_.erase(id);
  const auto summary = relay_.close_session(id, std::chrono::steady_clock::now());
  log_.info("session {}: ended: {}", id, reason);
  print_line(summary_line(summary, reason));
}

void RelayServer::stop() {
  if (stopping_) return;
  stopping_ = true;
  std::vector<SessionId> ids;
  ids.reserve(live_.size());
  for (const auto& [id, session] : live_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const SessionId id : ids) {
    live_.at(id)->close(kCloseCode, "relay shutting down");
    end_session(id, "relay stopped");
  }
  if (uplink_) uplink_->close();
  endpoint_.close();
}

}  // namespace orvane::relay
