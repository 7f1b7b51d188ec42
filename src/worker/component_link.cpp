#include "worker/component_link.h"

#include <memory>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "webtransport/client.h"
#include "worker/client_configuration.h"

namespace orvane::worker {
namespace {

class ComponentSession final : public SessionLink {
 public:
  ComponentSession(webtransport::Session session, asio::any_io_executor executor)
      : session_(std::move(session)) {
    watch_->executor = std::move(executor);
  }
  ~ComponentSession() override { watch_->stopped = true; }

  webtransport::Result<void> send_datagram(std::span<const std::uint8_t> payload) override {
    return session_.send_datagram(payload);
  }
  bool can_send_datagram() const override { return true; }
  std::optional<webtransport::Result<webtransport::Bytes>> try_receive_datagram() override {
    return session_.try_receive_datagram();
  }
  void set_event_callback(std::function<void()> callback) override {
    watch_->callback = std::move(callback);
    if (watch_->callback && !watch_->running) {
      watch_->running = true;
      asio::co_spawn(watch_->executor, watch_readable(session_, watch_), asio::detached);
    }
  }

 private:
  struct Watch {
    asio::any_io_executor executor;
    std::function<void()> callback;
    bool running = false;
    bool stopped = false;
  };

  // Until the component calls back by itself: a datagram or the session's end
  // is announced as soon as the session has it.
  static asio::awaitable<void> watch_readable(webtransport::Session& session,
                                              std::shared_ptr<Watch> watch) {
    while (!watch->stopped) {
      co_await session.wait_readable(std::chrono::steady_clock::time_point::max());
      if (watch->stopped) break;
      if (watch->callback) watch->callback();
      if (!session.is_open()) break;
      co_await asio::post(watch->executor, asio::use_awaitable);
    }
  }

  webtransport::Session session_;
  std::shared_ptr<Watch> watch_ = std::make_shared<Watch>();
};

class ComponentEndpoint final : public EndpointLink {
 public:
  ComponentEndpoint(webtransport::ClientEndpoint endpoint, asio::any_io_executor executor)
      : endpoint_(std::move(endpoint)), executor_(std::move(executor)) {}

  asio::awaitable<webtransport::Result<std::unique_ptr<SessionLink>>> connect(
      const std::string& url) override {
    auto session = co_await webtransport::connect(endpoint_, url);
    if (!session) co_return session.error();
    co_return std::unique_ptr<SessionLink>(
        std::make_unique<ComponentSession>(std::move(session).value(), executor_));
  }

 private:
  webtransport::ClientEndpoint endpoint_;
  asio::any_io_executor executor_;
};

}  // namespace

webtransport::Result<std::unique_ptr<EndpointLink>> ComponentConnector::create_endpoint() {
  auto endpoint = webtransport::ClientEndpoint::create(io_, build_client_configuration(pin_));
  if (!endpoint) return endpoint.error();
  return std::unique_ptr<EndpointLink>(
      std::make_unique<ComponentEndpoint>(std::move(endpoint).value(), io_.get_executor()));
}

}  // namespace orvane::worker
