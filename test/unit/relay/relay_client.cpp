/*
 * Holds a WebTransport session with the relay, pinned to a given certificate digest, and collects
 * the datagrams that arrive. Each client has its own io_context, which advances only while connect
 * or run_for runs it. run_for then moves waiting datagrams into received_, where the counting and
 * searching methods look. The free functions run several clients in turns and join connecting,
 * registering and waiting for the answer into one call.
 */
#include "relay/relay_client.h"

#include <asio/co_spawn.hpp>

#include "protocol/encode.h"

#include <stdexcept>

namespace orvane::relay::test {
namespace {

webtransport::Sha256Digest parse_digest(const std::string& hex) {
  webtransport::Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // Characters 2i and 2i+1 give byte i, so "ff" becomes 255. An empty text makes stoi throw at
    // the first pair.
    digest[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return digest;
}

}  // namespace

RelayClient::RelayClient(std::uint16_t port, std::string digest_hex, std::string source)
    : port_(port), digest_hex_(std::move(digest_hex)), source_(std::move(source)) {}

webtransport::Result<void> RelayClient::connect(std::chrono::milliseconds timeout) {
  webtransport::ClientConfig config;
  config.local_address = {asio::ip::make_address(source_), 0};
  config.dual_stack = false;
  config.certificate_check = webtransport::PinnedCertificates{{parse_digest(digest_hex_)}};
  config.connect_deadline = timeout;
  auto endpoint = webtransport::ClientEndpoint::create(io_, config);
  if (!endpoint) return endpoint.error();
  endpoint_.emplace(std::move(endpoint).value());
  std::optional<webtransport::Result<webtransport::Session>> result;
  asio::co_spawn(
      io_,
      [this, &result]() -> asio::awaitable<void> {
        result.emplace(co_await webtransport::connect(
            *endpoint_, "https://127.0.0.1:" + std::to_string(port_) + "/"));
      },
      [](std::exception_ptr failure) {
        // Rethrown inside the loop, so the exception comes out of run_one_for and reaches the
        // caller of connect.
        if (failure) std::rethrow_exception(failure);
      });
  // Five seconds beyond the endpoint's own deadline, so that its error is normally the one
  // returned and this limit only ends a connect that never finishes.
  const auto deadline = std::chrono::steady_clock::now() + timeout + std::chrono::seconds(5);
  while (!result && std::chrono::steady_clock::now() < deadline) {
    io_.run_one_for(std::chrono::milliseconds(20));
  }
  if (!result) return webtransport::Error{"connect did not finish"};
  // The optional tells that the coroutine finished; the Result inside it tells whether there is a
  // session.
  if (!*result) return result->error();
  session_.emplace(std::move(*result).value());
  return {};
}

void RelayClient::send(const protocol::Bytes& datagram) {
  if (!session_) throw std::logic_error("not connected");
  (void)session_->send_datagram(datagram);
}

void RelayClient::run_for(std::chrono::milliseconds duration) {
  // An io_context that ran out of work counts as stopped, and without a restart run_for would
  // return at once.
  io_.restart();
  io_.run_for(duration);
  drain();
}

void RelayClient::drain() {
  if (!session_) return;
  while (auto next = session_->try_receive_datagram()) {
    // An error ends the draining, but the datagrams already collected stay.
    if (!next->ok()) break;
    received_.push_back(std::move(next->value()));
  }
}

std::size_t RelayClient::frames_received() const {
  std::size_t frames = 0;
  for (const auto& datagram : received_) {
    // Counts whole frames only: a chunk has another kind byte, so a split frame adds nothing.
    if (!datagram.empty() && datagram[0] == protocol::kFrameDatagramKind) ++frames;
  }
  return frames;
}

std::optional<std::string> RelayClient::control_with(std::string_view marker) const {
  // received_ is never emptied, so an earlier answer is found before a later one that has the same
  // marker.
  for (const auto& datagram : received_) {
    if (datagram.empty() || datagram[0] != protocol::kControlMessageKind) continue;
    std::string text(datagram.begin() + 1, datagram.end());
    if (text.find(marker) != std::string::npos) return text;
  }
  return std::nullopt;
}

bool run_until(const std::vector<RelayClient*>& clients, const std::function<bool()>& done,
               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The condition is checked once per round. With three clients a round can take about 6 ms, and
    // the timeout can be overrun by that much.
    for (RelayClient* client : clients) client->run_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string register_as(RelayClient& client, const protocol::MacAddress& address,
                        std::vector<RelayClient*> others, const std::function<void()>& each_turn) {
  if (auto connected = client.connect(); !connected) {
    return "no session: " + connected.error().text();
  }
  client.send(protocol::encode_register(address));
  std::optional<std::string> answer;
  others.push_back(&client);
  run_until(
      others,
      [&] {
        if (each_turn) each_turn();
        // The marker has no closing quote, so it matches a type that begins with A; assigned()
        // makes the exact check.
        answer = client.control_with(R"("type":"A)");
        if (!answer) answer = client.control_with(R"("type":"Refused")");
        return answer.has_value();
      },
      std::chrono::seconds(5));
  return answer.value_or("no answer");
}

bool assigned(const std::string& answer) {
  return answer.find(R"("type":"Assigned")") != std::string::npos;
}

}  // namespace orvane::relay::test
