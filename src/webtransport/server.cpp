#include "webtransport/server.h"

#include "webtransport/server_endpoint.h"
#include "webtransport/server_session.h"

namespace orvane::webtransport {

ServerSession::ServerSession(std::shared_ptr<ServerSessionState> state)
    : state_(std::move(state)) {}
ServerSession::ServerSession(ServerSession&&) noexcept = default;

ServerSession& ServerSession::operator=(ServerSession&& other) noexcept {
  if (this != &other) {
    if (state_) {
      state_->set_event_callback({});
      state_->close(0, "");
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

ServerSession::~ServerSession() {
  if (!state_) return;
  state_->set_event_callback({});
  state_->close(0, "");
}

Result<void> ServerSession::send_datagram(std::span<const std::uint8_t> payload) {
  return state_->send_datagram(payload);
}

bool ServerSession::can_send_datagram() const {
  return state_ && state_->can_send_datagram();
}

void ServerSession::set_event_callback(std::function<void()> callback) {
  state_->set_event_callback(std::move(callback));
}

std::optional<Result<Bytes>> ServerSession::try_receive_datagram() {
  return state_->try_receive_datagram();
}

asio::awaitable<void> ServerSession::wait_readable(std::chrono::steady_clock::time_point deadline) {
  const std::shared_ptr<ServerSessionState> state = state_;
  co_await state->wait_readable(deadline);
}

asio::awaitable<Result<Bytes>> ServerSession::receive_datagram() {
  return state_->receive_datagram();
}

bool ServerSession::is_open() const {
  return state_ && state_->is_open();
}
const std::string& ServerSession::path() const {
  return state_->path();
}
asio::ip::udp::endpoint ServerSession::peer() const {
  return state_->peer();
}

asio::awaitable<bool> ServerSession::answers_within(std::chrono::steady_clock::duration timeout) {
  const std::shared_ptr<ServerSessionState> state = state_;
  co_return co_await state->answers_within(timeout);
}

void ServerSession::close(std::uint32_t code, std::string_view reason) {
  state_->close(code, reason);
}

ServerEndpoint::ServerEndpoint(std::shared_ptr<ServerEndpointState> state)
    : state_(std::move(state)) {}
ServerEndpoint::ServerEndpoint(ServerEndpoint&&) noexcept = default;

ServerEndpoint& ServerEndpoint::operator=(ServerEndpoint&& other) noexcept {
  if (this != &other) {
    if (state_) state_->close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ServerEndpoint::~ServerEndpoint() {
  if (state_) state_->close();
}

Result<ServerEndpoint> ServerEndpoint::create(asio::io_context& io, ServerConfig config) {
  auto state = std::make_shared<ServerEndpointState>(io, std::move(config));
  if (auto opened = state->open(); !opened) return opened.error();
  return ServerEndpoint(std::move(state));
}

void ServerEndpoint::receive_handed_over(std::span<const std::uint8_t> packet,
                                         const asio::ip::udp::endpoint& from) {
  state_->receive_handed_over(packet, from);
}

asio::ip::udp::endpoint ServerEndpoint::local_endpoint() const {
  return state_->local_endpoint();
}

int ServerEndpoint::receive_buffer_bytes() const {
  return state_->buffers().receive;
}

int ServerEndpoint::send_buffer_bytes() const {
  return state_->buffers().send;
}

asio::awaitable<Result<ServerSession>> ServerEndpoint::accept() {
  const std::shared_ptr<ServerEndpointState> state = state_;
  co_return co_await state->accept();
}

void ServerEndpoint::close() {
  state_->close();
}

ServerStats ServerEndpoint::stats() const {
  return state_->stats();
}

std::shared_ptr<MemoryBudget> ServerEndpoint::memory_budget() const {
  return state_->memory_budget();
}

}  // namespace orvane::webtransport
