/*
 * Implements the public session and endpoint handles as thin owners of shared state objects that
 * do the work. Calls are forwarded to the state, while destroying or overwriting a handle closes
 * what it held. Coroutines take their own reference to the state, so they can outlast the handle
 * that started them.
 */
#include "webtransport/server.h"

#include "webtransport/session/server_session.h"
#include "webtransport/udp/server_endpoint.h"

namespace orvane::webtransport {

ServerSession::ServerSession(std::shared_ptr<ServerSessionState> state)
    : DatagramSession(std::move(state)) {}
ServerSession::ServerSession(ServerSession&&) noexcept = default;

// The session held so far is closed before the new one is taken over; self-assignment must skip
// this, or it would close the very session it keeps.
ServerSession& ServerSession::operator=(ServerSession&& other) noexcept {
  if (this != &other) {
    end();
    DatagramSession::operator=(std::move(other));
  }
  return *this;
}

ServerSession::~ServerSession() {
  end();
}

// release() takes the state out of the handle, so a handle that has none, such as one already
// ended, does nothing here.
void ServerSession::end() {
  if (const auto state = std::static_pointer_cast<ServerSessionState>(release())) {
    state->close(0, "");
  }
}

// Needs a handle that still holds its state: the pointer is dereferenced unchecked. The downcast
// holds because the constructor accepts only a ServerSessionState.
ServerSessionState& ServerSession::state() const {
  return static_cast<ServerSessionState&>(*core());
}

const std::string& ServerSession::path() const {
  return state().path();
}

asio::ip::udp::endpoint ServerSession::peer() const {
  return state().peer();
}

asio::awaitable<bool> ServerSession::answers_within(std::chrono::steady_clock::duration timeout) {
  // The handle may go while this waits.
  const auto held = std::static_pointer_cast<ServerSessionState>(core()->shared_from_this());
  co_return co_await held->answers_within(timeout);
}

void ServerSession::close(std::uint32_t code, std::string_view reason) {
  state().close(code, reason);
}

ServerEndpoint::ServerEndpoint(std::shared_ptr<ServerEndpointState> state)
    : state_(std::move(state)) {}
ServerEndpoint::ServerEndpoint(ServerEndpoint&&) noexcept = default;

// Dropping the pointer alone would not close the old endpoint, since a pending accept() also holds
// its state; hence the explicit close.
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

// If open() fails, its error is returned and no handle is ever made, so a caller never sees an
// endpoint that is not open.
Result<ServerEndpoint> ServerEndpoint::create(asio::io_context& io, ServerConfig config) {
  auto state = std::make_shared<ServerEndpointState>(io, std::move(config));
  if (auto opened = state->open(); !opened) return opened.error();
  return ServerEndpoint(std::move(state));
}

void ServerEndpoint::receive_handed_over(const HandedPacket& packet) {
  state_->receive_handed_over(packet);
}

bool ServerEndpoint::steered() const {
  return state_->steered();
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

// The local copy lives in the coroutine frame and keeps the state alive if the handle is destroyed
// or moved from during the wait.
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
