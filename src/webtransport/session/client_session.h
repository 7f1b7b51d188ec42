#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "webtransport/h3/frames.h"
#include "webtransport/result.h"
#include "webtransport/session/core.h"
#include "webtransport/tls/handles.h"
#include "webtransport/udp/endpoint_state.h"
#include "webtransport/udp/packet_reader.h"
#include "webtransport/udp/packet_writer.h"
#include "webtransport/url.h"

namespace orvane::webtransport {

// The client's side of one session over its own QUIC connection: the control
// stream, the extended CONNECT and its response. It reads the endpoint's socket.
class SessionState : public SessionCore {
 public:
  SessionState(std::shared_ptr<EndpointState> endpoint, ParsedUrl url);
  ~SessionState() override;

  // Opens the QUIC connection to the resolved server address and starts the
  // background reading and timer tasks.
  Result<void> start(const asio::ip::udp::endpoint& server);
  // Until the CONNECT has been answered with 200, the session failed, or the deadline.
  asio::awaitable<Result<void>> wait_established(std::chrono::steady_clock::time_point deadline);
  // Sends an application CONNECTION_CLOSE (best effort) and stops the background tasks.
  void close();
  // See Session::packets_dropped_unread().
  std::optional<std::uint32_t> packets_dropped_unread() const {
    return reader_ ? reader_->dropped_unread() : std::nullopt;
  }

 private:
  void on_handshake_completed() override;
  void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                      bool fin) override;
  void on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code) override;
  void on_stream_closed(std::int64_t stream_id, std::uint64_t app_error_code) override;
  void stop_io() override;
  void hold_packets() override;
  void release_packets() override;

  void on_connect_stream_frame(const H3Frame& frame);
  void on_response_headers(std::span<const std::uint8_t> field_section);
  asio::awaitable<void> read_packets();
  void send_packet(std::span<const std::uint8_t> packet);

  std::shared_ptr<EndpointState> endpoint_;
  ParsedUrl url_;
  std::optional<PacketWriter> writer_;
  std::optional<PacketReader> reader_;
  std::int64_t connect_stream_ = -1;
  FrameReader connect_frames_;
};

}  // namespace orvane::webtransport
