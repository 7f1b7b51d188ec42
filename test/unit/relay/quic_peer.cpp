/*
 * Drives a QUIC client connection by hand over a UDP socket, on the calling thread. The
 * constructor connects the socket, reads back its local port and builds a connection whose send
 * callback writes to that socket. After that nothing moves unless pump_until runs: it flushes,
 * polls, feeds in received packets and fires timers until a condition holds. first_initial builds
 * a connection with the same settings but only captures its first packet, so it needs no socket.
 * Setup failures are thrown as exceptions.
 */
#include "relay/quic_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "webtransport/tls/client.h"

namespace orvane::relay::test {
namespace {

using webtransport::quic::Connection;
using webtransport::quic::SocketAddress;

sockaddr_in ipv4(const std::string& host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // inet_pton takes numeric addresses only, so a host name such as localhost throws here.
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + host);
  }
  return address;
}

SocketAddress socket_address(const sockaddr_in& address) {
  SocketAddress result;
  std::memcpy(&result.storage, &address, sizeof address);
  // Records how many bytes of the storage hold the address.
  result.length = sizeof address;
  return result;
}

Connection::ClientOptions client_options(const sockaddr_in& local, const sockaddr_in& remote,
                                         gnutls_certificate_credentials_t credentials) {
  webtransport::quic::ConnectionSettings settings;
  settings.idle_timeout = std::chrono::seconds(30);
  settings.keep_alive = std::chrono::seconds(0);
  settings.handshake_timeout = std::chrono::seconds(10);
  settings.max_queued_datagram_bytes = 4 << 20;
  return Connection::ClientOptions{.local = socket_address(local),
                                   .remote = socket_address(remote),
                                   .server_name = "localhost",
                                   .credentials = credentials,
                                   .verifier = nullptr,
                                   .settings = settings};
}

webtransport::tls::CredentialsHandle any_certificate() {
  auto credentials = webtransport::tls::make_client_credentials(webtransport::PinnedCertificates{});
  if (!credentials) throw std::runtime_error(credentials.error().text());
  return std::move(credentials).value();
}

}  // namespace

Fd udp_socket(const std::string& source, std::uint16_t server_port) {
  // Must be non-blocking: pump_until calls recv until nothing is left, and a blocking socket would
  // hang on the last call.
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel choose a free port. Connecting the socket afterwards lets plain send
  // and recv work, and the kernel then delivers only packets from the server's address.
  const sockaddr_in local = ipv4(source, 0);
  const sockaddr_in remote = ipv4("127.0.0.1", server_port);
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    throw std::system_error(errno, std::generic_category(), "UDP socket from " + source);
  }
  return fd;
}

QuicPeer::QuicPeer(const std::string& source, std::uint16_t server_port)
    : socket_(udp_socket(source, server_port)), credentials_(any_certificate()) {
  // The socket was bound to port 0, so the port has to be read back before the connection can be
  // told its local address.
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&local), &length);
  // The callback holds the bare descriptor and does not own it. It ignores send errors, which
  // leaves a lost packet to QUIC's own retransmission.
  auto connection = Connection::make_client(
      client_options(local, ipv4("127.0.0.1", server_port), credentials_.get()), *this,
      [fd = socket_.get()](std::span<const std::uint8_t> packet) {
        (void)::send(fd, packet.data(), packet.size(), 0);
      });
  if (!connection) throw std::runtime_error(connection.error().text());
  connection_ = std::move(connection).value();
}

QuicPeer::~QuicPeer() = default;

bool QuicPeer::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    // Flushing comes before the check, so what the caller queued goes out even when the condition
    // already holds.
    connection_->flush();
    if (done()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    auto wake = deadline;
    if (const auto expiry = connection_->expiry()) wake = std::min(wake, *expiry);
    // Rounded up, since 0.4 ms cut to 0 would make poll return at once and the loop spin until the
    // timer is due.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    pollfd entry{socket_.get(), POLLIN, 0};
    // A timer already overdue gives a negative wait, which poll would take as no time limit, hence
    // the floor of 0.
    if (::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(0, wait.count()))) > 0) {
      for (ssize_t n; (n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0)) > 0;) {
        connection_->receive_packet({buffer.data(), static_cast<std::size_t>(n)});
      }
    }
    // The expiry is asked for again because the packets just received may have moved it.
    if (const auto expiry = connection_->expiry(); expiry && *expiry <= Clock::now()) {
      connection_->handle_expiry();
    }
  }
}

Bytes QuicPeer::first_initial(std::uint16_t server_port) {
  // Ignores every event. It is declared before the connection, so it outlives the object that
  // calls it.
  struct Silent : webtransport::quic::ConnectionHandler {
    void on_handshake_completed() override {}
    void on_stream_data(std::int64_t, std::span<const std::uint8_t>, bool) override {}
    void on_stream_reset(std::int64_t, std::uint64_t) override {}
    void on_stream_closed(std::int64_t, std::uint64_t) override {}
    void on_datagram(std::span<const std::uint8_t>) override {}
    void on_connection_closed(const webtransport::Error&) override {}
  } silent;
  const auto credentials = any_certificate();
  Bytes first;
  auto connection = Connection::make_client(
      client_options(ipv4("127.0.0.2", 40000), ipv4("127.0.0.1", server_port), credentials.get()),
      silent, [&first](std::span<const std::uint8_t> packet) {
        // A flush may produce more than one packet, and only the first is kept.
        if (first.empty()) first.assign(packet.begin(), packet.end());
      });
  if (!connection) throw std::runtime_error(connection.error().text());
  connection.value()->flush();
  return first;
}

}  // namespace orvane::relay::test
