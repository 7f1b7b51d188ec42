/*
 * Adapts the WebTransport client to the worker's link interfaces, so that the connection logic
 * depends on those alone. The connector creates an endpoint, the endpoint's connect() yields a
 * session, and each is returned as a unique_ptr to its interface. The wrappers own the component
 * objects they hold and forward calls to them; errors pass through unchanged as Results.
 */
#include "worker/component_link.h"

#include <memory>
#include <utility>

#include "log/log.h"
#include "log/messages.h"
#include "webtransport/client.h"
#include "worker/client_configuration.h"

namespace orvane::worker {
namespace {

class ComponentSession final : public SessionLink {
 public:
  explicit ComponentSession(webtransport::Session session) : session_(std::move(session)) {}

  webtransport::Result<void> send_datagram(std::span<const std::uint8_t> payload) override {
    return session_.send_datagram(payload);
  }
  void flush() override { session_.flush(); }
  bool can_send_datagram() const override { return session_.can_send_datagram(); }
  std::optional<std::chrono::nanoseconds> smoothed_rtt() const override {
    return session_.smoothed_rtt();
  }
  std::optional<std::uint32_t> packets_dropped_unread() const override {
    return session_.packets_dropped_unread();
  }
  std::uint64_t datagrams_dropped_unread() const override {
    return session_.datagrams_dropped_unread();
  }
  std::optional<webtransport::Result<webtransport::Bytes>> try_receive_datagram() override {
    return session_.try_receive_datagram();
  }
  void set_event_callback(std::function<void()> callback) override {
    session_.set_event_callback(std::move(callback));
  }

 private:
  webtransport::Session session_;
};

class ComponentEndpoint final : public EndpointLink {
 public:
  explicit ComponentEndpoint(webtransport::ClientEndpoint endpoint)
      : endpoint_(std::move(endpoint)) {}

  // A coroutine that keeps `url` by reference and uses endpoint_ across the suspension: the caller
  // must keep both the string and this object alive until it finishes.
  asio::awaitable<webtransport::Result<std::unique_ptr<SessionLink>>> connect(
      const std::string& url) override {
    auto session = co_await webtransport::connect(endpoint_, url);
    if (!session) co_return session.error();
    co_return std::unique_ptr<SessionLink>(
        std::make_unique<ComponentSession>(std::move(session).value()));
  }

 private:
  webtransport::ClientEndpoint endpoint_;
};

}  // namespace

// Each call builds a fresh configuration, but all of them share trust_roots_, so a retry reuses
// the same roots object.
webtransport::Result<std::unique_ptr<EndpointLink>> ComponentConnector::create_endpoint() {
  auto endpoint =
      webtransport::ClientEndpoint::create(io_, build_client_configuration(pin_, trust_roots_));
  if (!endpoint) return endpoint.error();
  // Logs the sizes the endpoint reports once it has been created.
  log::trace(log::messages::kSocketBuffers, endpoint.value().receive_buffer_bytes(),
             endpoint.value().send_buffer_bytes());
  return std::unique_ptr<EndpointLink>(
      std::make_unique<ComponentEndpoint>(std::move(endpoint).value()));
}

}  // namespace orvane::worker
