/*
 * Opens a UDP socket and establishes a WebTransport session over it. ClientEndpoint::create
 * prepares the socket; connect parses the URL, resolves the host unless addresses are given, and
 * lets connect_in_order try them one by one. The attempts share one EndpointState, and with it the
 * socket, but each has a SessionState of its own. The state that succeeds moves into a Session,
 * which closes it when destroyed or assigned over. Failures travel back as Result errors.
 */
#include "webtransport/client.h"

#include <sys/socket.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "webtransport/session/client_session.h"
#include "webtransport/udp/endpoint_state.h"
#include "webtransport/url.h"

namespace orvane::webtransport {
namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
// Makes an operation deliver its error code as a value instead of throwing. In resolve this also
// lets a failed lookup end the race with the timer at once, because the || operator waits on past
// an operation that throws.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A dual-stack IPv6 socket reaches IPv4 servers through their mapped address.
udp::endpoint reachable_from(const udp::socket& socket, udp::endpoint server) {
  if (server.address().is_v4() && socket.local_endpoint().address().is_v6()) {
    return {asio::ip::make_address_v6(asio::ip::v4_mapped, server.address().to_v4()),
            server.port()};
  }
  return server;
}

// Every address of the host, in the resolver's order (which follows the system's
// preferences, RFC 6724). An IP literal is its own address, with no lookup.
asio::awaitable<Result<std::vector<udp::endpoint>>> resolve(const ParsedUrl& url,
                                                            Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::error_code ec;
  // An error here only means that the host is a name, so it leads to the lookup and is not
  // reported.
  const auto literal = asio::ip::make_address(url.host, ec);
  if (!ec) co_return std::vector<udp::endpoint>{udp::endpoint(literal, url.port)};

  // The resolver runs the blocking lookup on a thread of its own.
  const auto executor = co_await asio::this_coro::executor;
  udp::resolver resolver(executor);
  asio::steady_timer timer(executor, deadline);
  // The first to finish cancels the other, and the index tells which it was: 0 for the lookup, 1
  // for the timer.
  auto outcome = co_await (resolver.async_resolve(url.host, std::to_string(url.port), kTuple) ||
                           timer.async_wait(kTuple));
  if (outcome.index() == 1) co_return Error{"timed out resolving host '" + url.host + "'"};
  auto [resolve_error, results] = std::get<0>(std::move(outcome));
  if (resolve_error) {
    co_return Error{"cannot resolve host '" + url.host + "': " + resolve_error.message()};
  }
  std::vector<udp::endpoint> addresses;
  for (const auto& result : results) {
    // Duplicates are dropped while the order is kept; a repeated address would be tried twice and
    // take a share of the deadline from the others.
    if (std::find(addresses.begin(), addresses.end(), result.endpoint()) == addresses.end()) {
      addresses.push_back(result.endpoint());
    }
  }
  if (addresses.empty()) co_return Error{"host '" + url.host + "' has no address"};
  co_return addresses;
}

// A UDP socket connected to an IPv4 address through its mapped form keeps that family;
// connecting it to AF_UNSPEC unties it, so the next address may be IPv6.
void disconnect(udp::socket& socket) {
  sockaddr unspecified{};
  unspecified.sa_family = AF_UNSPEC;
  static_cast<void>(::connect(socket.native_handle(), &unspecified, sizeof unspecified));
}

// The brackets keep the port apart from the colons inside an IPv6 address.
std::string address_text(const udp::endpoint& address) {
  const std::string host = address.address().to_string();
  const std::string port = std::to_string(address.port());
  return address.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

// One address after the other until one gives a session. Each may take its share of
// the time left, so a silent one cannot use up the deadline of those after it.
asio::awaitable<Result<Session>> connect_in_order(std::shared_ptr<EndpointState> endpoint_state,
                                                  const ParsedUrl& url,
                                                  std::span<const udp::endpoint> addresses,
                                                  Clock::time_point deadline) {
  std::string failures;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const auto now = Clock::now();
    // With 9 s left and three addresses, the first gets 3 s; if it fails after 1 s, the second
    // gets half of the remaining 8 s, and the last gets all that is left. Once the deadline has
    // passed, the clamp to zero makes the share end now rather than in the past.
    const auto own_deadline = now + std::max(deadline - now, Clock::duration::zero()) /
                                        static_cast<Clock::rep>(addresses.size() - i);
    if (i > 0) disconnect(endpoint_state->socket);
    // A fresh state for each attempt, so nothing of a failed handshake carries over into the next
    // one.
    auto state = std::make_shared<SessionState>(endpoint_state, url);
    Result<void> outcome = state->start(reachable_from(endpoint_state->socket, addresses[i]));
    if (outcome) outcome = co_await state->wait_established(own_deadline);
    if (outcome) co_return Session(std::move(state));
    // No Session owns a failed state, so it has to be closed here before the socket is turned to
    // the next address.
    state->close();
    // With a single address the error is returned as it is, without the address in front.
    if (addresses.size() == 1) co_return outcome.error();
    const std::string address = address_text(addresses[i]);
    // Called only while another address remains; the last failure is reported through the returned
    // error, which lists them all.
    if (i + 1 < addresses.size() && endpoint_state->config.on_address_failed) {
      endpoint_state->config.on_address_failed(address, outcome.error());
    }
    failures += (failures.empty() ? "" : "; ") + address + ": " + outcome.error().text();
  }
  co_return Error{failures};
}

}  // namespace

ClientEndpoint::ClientEndpoint(std::shared_ptr<EndpointState> state) : state_(std::move(state)) {}
ClientEndpoint::ClientEndpoint(ClientEndpoint&&) noexcept = default;
ClientEndpoint& ClientEndpoint::operator=(ClientEndpoint&&) noexcept = default;
ClientEndpoint::~ClientEndpoint() = default;

Result<ClientEndpoint> ClientEndpoint::create(asio::io_context& io, ClientConfig config) {
  auto state = std::make_shared<EndpointState>(io, std::move(config));
  const udp::endpoint local = state->config.local_address;
  asio::error_code ec;
  // Each step runs only if those before it succeeded, so ec still holds the first error when it is
  // checked at the end.
  state->socket.open(local.protocol(), ec);
  if (!ec && local.address().is_v6()) {
    // Has to come before bind, since the system fixes the choice between IPv6 only and dual stack
    // once the socket is bound.
    state->socket.set_option(asio::ip::v6_only(!state->config.dual_stack), ec);
  }
  if (!ec) state->socket.bind(local, ec);
  if (!ec) state->socket.non_blocking(true, ec);
  if (ec) return Error{ec.message()};
  state->buffers = enlarge_socket_buffers(state->socket, state->config.socket_buffer_bytes);
  return ClientEndpoint(std::move(state));
}

int ClientEndpoint::receive_buffer_bytes() const {
  return state_->buffers.receive;
}

int ClientEndpoint::send_buffer_bytes() const {
  return state_->buffers.send;
}

Session::Session(std::shared_ptr<SessionState> state) : DatagramSession(std::move(state)) {}
Session::Session(Session&&) noexcept = default;

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    // The session held so far is closed before its state is replaced, as the destructor will only
    // see the new one. The self-assignment check keeps a session from closing itself.
    end();
    DatagramSession::operator=(std::move(other));
  }
  return *this;
}

Session::~Session() {
  end();
}

std::optional<std::uint32_t> Session::packets_dropped_unread() const {
  // A client session's state is always its own kind.
  const auto* state = static_cast<const SessionState*>(core());
  return state ? state->packets_dropped_unread() : std::nullopt;
}

void Session::end() {
  // The downcast relies on the constructor, which accepts nothing but a SessionState. When
  // release() yields no state, there is nothing to close.
  if (const auto state = std::static_pointer_cast<SessionState>(release())) state->close();
}

asio::awaitable<Result<Session>> connect(ClientEndpoint& endpoint, std::string url) {
  return connect(endpoint, std::move(url), std::nullopt);
}

asio::awaitable<Result<Session>> connect(ClientEndpoint& endpoint, std::string url,
                                         std::optional<std::vector<udp::endpoint>> addresses) {
  // Holding the state itself keeps the socket open even if the endpoint object is destroyed while
  // this coroutine is suspended; endpoint is not used after this line.
  const std::shared_ptr<EndpointState> endpoint_state = endpoint.state();
  if (endpoint_state->carries_session) co_return Error{"the endpoint already carries a session"};
  auto parsed = parse_webtransport_url(url);
  if (!parsed) co_return parsed.error();
  // One deadline covers both the lookup and the attempts, so a slow lookup leaves less time for
  // the addresses.
  const Clock::time_point deadline = Clock::now() + endpoint_state->config.connect_deadline;

  if (!addresses) {
    auto resolved = co_await resolve(parsed.value(), deadline);
    if (!resolved) co_return resolved.error();
    addresses = std::move(resolved).value();
  }
  // Matters for a list given by the caller, as resolve already refuses an empty result. Without it
  // connect_in_order would skip its loop and return an error with no text.
  if (addresses->empty()) co_return Error{"host '" + parsed.value().host + "' has no address"};

  endpoint_state->carries_session = true;
  // Awaited here rather than handed back, because connect_in_order refers to the URL and addresses
  // that live in this coroutine's frame.
  co_return co_await connect_in_order(endpoint_state, parsed.value(), *addresses, deadline);
}

}  // namespace orvane::webtransport
