#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "webtransport/h3_frames.h"
#include "webtransport/result.h"
#include "webtransport/session_core.h"

namespace orvane::webtransport {

// The server's side of one connection: its control stream, the client's
// extended CONNECT and the answer, then the session. The endpoint feeds it
// packets and learns through the callbacks when it is established or gone.
class ServerSessionState : public SessionCore {
 public:
  struct Callbacks {
    std::function<void(std::span<const std::uint8_t> packet)> send;
    std::function<void(std::shared_ptr<ServerSessionState>)> established;
    std::function<void(std::shared_ptr<ServerSessionState>)> finished;
  };

  ServerSessionState(asio::any_io_executor executor, asio::ip::udp::endpoint peer,
                     Callbacks callbacks);
  ~ServerSessionState() override;

  // Arms the deadline by which the client must have opened its session.
  void start(std::chrono::steady_clock::duration session_deadline);
  void attach(std::unique_ptr<quic::Connection> connection,
              std::shared_ptr<gnutls_certificate_credentials_st> credentials) {
    credentials_ = std::move(credentials);
    connection_ = std::move(connection);
  }
  quic::Connection& connection() { return *connection_; }
  // The endpoint calls after_io() once it has fed every packet that arrived together.
  void receive_packet(std::span<const std::uint8_t> packet);

  const std::string& path() const { return path_; }
  const asio::ip::udp::endpoint& peer() const { return peer_; }
  // WT_CLOSE_SESSION with FIN, then an application CONNECTION_CLOSE.
  void close(std::uint32_t code, std::string_view reason);

 private:
  void on_handshake_completed() override;
  void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                      bool fin) override;
  void on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code) override;
  void on_stream_closed(std::int64_t stream_id, std::uint64_t app_error_code) override;
  void stop_io() override;

  void on_request_frame(std::int64_t stream_id, const H3Frame& frame);
  void answer_request(std::int64_t stream_id, std::span<const std::uint8_t> field_section);
  void respond(std::int64_t stream_id, std::string_view status, bool fin);

  asio::ip::udp::endpoint peer_;
  Callbacks callbacks_;
  asio::steady_timer deadline_;
  std::string path_;
  std::map<std::int64_t, FrameReader> requests_;
};

}  // namespace orvane::webtransport
