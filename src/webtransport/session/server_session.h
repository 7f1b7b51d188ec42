#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>

#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "webtransport/h3/frames.h"
#include "webtransport/result.h"
#include "webtransport/server.h"
#include "webtransport/session/core.h"
#include "webtransport/session/wake_list.h"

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
    // Packets sent between these calls may leave together.
    std::function<void()> hold_packets;
    std::function<void()> release_packets;
  };

  // Bounds on what a client's request may carry.
  struct RequestLimits {
    std::size_t max_field_section_size = 4096;
    std::size_t max_field_count = 32;
  };

  ServerSessionState(asio::any_io_executor executor, asio::ip::udp::endpoint peer,
                     Callbacks callbacks, RequestLimits limits, std::shared_ptr<ServerStats> stats);
  ~ServerSessionState() override;

  // Arms the deadline by which the client must have opened its session.
  void start(std::chrono::steady_clock::duration session_deadline);
  // charge: what the connection costs the memory budget, given back when it goes.
  void attach(std::unique_ptr<quic::Connection> connection,
              std::shared_ptr<gnutls_certificate_credentials_st> credentials, BudgetCharge charge) {
    credentials_ = std::move(credentials);
    connection_ = std::move(connection);
    connection_charge_ = std::move(charge);
  }
  quic::Connection& connection() { return *connection_; }
  // The endpoint calls after_io() once it has fed every packet that arrived together.
  void receive_packet(std::span<const std::uint8_t> packet);

  const std::string& path() const { return path_; }
  const asio::ip::udp::endpoint& peer() const { return peer_; }
  // WT_CLOSE_SESSION with FIN, then an application CONNECTION_CLOSE.
  void close(std::uint32_t code, std::string_view reason);
  // A reserved frame on the control stream, whose acknowledgement shows the peer is there.
  asio::awaitable<bool> answers_within(std::chrono::steady_clock::duration timeout);
  bool established() const { return stage_ == Stage::Established; }

 private:
  void on_handshake_completed() override;
  void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                      bool fin) override;
  void on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code) override;
  void on_stream_closed(std::int64_t stream_id, std::uint64_t app_error_code) override;
  void stop_io() override;
  void on_stream_acked(std::int64_t stream_id, std::uint64_t acked_end) override;
  void on_datagram_dropped(bool before_session) override;

  void on_client_uni_stream(std::int64_t stream_id, std::span<const std::uint8_t> data, bool fin);
  // A connection error: closes the connection with the HTTP/3 error code.
  void h3_error(std::uint64_t code, std::string text);
  // Resets a request stream whose frame is too long to be read at all.
  void refuse_request(std::int64_t stream_id);
  void hold_packets() override;
  void release_packets() override;

  void on_request_frame(std::int64_t stream_id, const H3Frame& frame);
  void answer_request(std::int64_t stream_id, std::span<const std::uint8_t> field_section);
  void respond(std::int64_t stream_id, std::string_view status, bool fin);

  asio::ip::udp::endpoint peer_;
  Callbacks callbacks_;
  asio::steady_timer deadline_;
  RequestLimits limits_;
  std::shared_ptr<ServerStats> stats_;
  std::string path_;
  std::map<std::int64_t, FrameReader> requests_;
  std::set<std::int64_t> answered_;  // request streams that had their one HEADERS
  std::int64_t peer_control_stream_ = -1;
  std::int64_t control_stream_ = -1;
  std::uint64_t control_acked_ = 0;
  WakeList probe_waiters_;
  BudgetCharge connection_charge_;
};

}  // namespace orvane::webtransport
