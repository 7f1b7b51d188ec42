#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "webtransport/capsule.h"
#include "webtransport/endpoint_state.h"
#include "webtransport/h3_frames.h"
#include "webtransport/quic_connection.h"
#include "webtransport/result.h"
#include "webtransport/tls_handles.h"
#include "webtransport/url.h"
#include "webtransport/wake_list.h"

namespace orvane::webtransport {

// Bounds that keep a slow reader or a congested path from growing memory without limit.
inline constexpr std::size_t kMaxBufferedDatagrams = 8192;
inline constexpr std::size_t kMaxQueuedDatagramBytes = 1 << 20;

// One WebTransport session over its own QUIC connection: the HTTP/3 control
// stream, the extended CONNECT and its response, datagrams and the session's end.
// All of it runs on the endpoint's io_context thread.
class SessionState : public quic::ConnectionHandler,
                     public std::enable_shared_from_this<SessionState> {
 public:
  SessionState(std::shared_ptr<EndpointState> endpoint, ParsedUrl url);
  ~SessionState() override;

  // Opens the QUIC connection to the resolved server address and starts the
  // background reading and timer tasks.
  Result<void> start(const asio::ip::udp::endpoint& server);
  // Until the CONNECT has been answered with 200, the session failed, or the deadline.
  asio::awaitable<Result<void>> wait_established(std::chrono::steady_clock::time_point deadline);

  Result<void> send_datagram(std::span<const std::uint8_t> payload);
  std::optional<Result<Bytes>> try_receive_datagram();
  asio::awaitable<void> wait_readable(std::chrono::steady_clock::time_point deadline);
  bool is_open() const { return stage_ == Stage::Established; }

  // Sends an application CONNECTION_CLOSE (best effort) and stops the background tasks.
  void close();

 private:
  enum class Stage { Handshaking, AwaitingResponse, Established, Closed };

  void on_handshake_completed() override;
  void on_stream_data(std::int64_t stream_id, std::span<const std::uint8_t> data,
                      bool fin) override;
  void on_stream_reset(std::int64_t stream_id, std::uint64_t app_error_code) override;
  void on_stream_closed(std::int64_t stream_id, std::uint64_t app_error_code) override;
  void on_datagram(std::span<const std::uint8_t> payload) override;
  void on_connection_closed(const Error& reason) override;

  void on_connect_stream_frame(const H3Frame& frame);
  void on_response_headers(std::span<const std::uint8_t> field_section);
  // Ends the session; the QUIC connection is closed too, as nothing else uses it.
  void end(Error reason);
  void stop_background_tasks();

  asio::awaitable<void> read_packets();
  asio::awaitable<void> run_timer();
  void after_io();
  void rearm_timer();
  void schedule_flush();
  void send_packet(std::span<const std::uint8_t> packet);

  std::shared_ptr<EndpointState> endpoint_;
  ParsedUrl url_;
  Stage stage_ = Stage::Handshaking;
  std::optional<Error> failure_;
  tls::CredentialsHandle credentials_;
  std::unique_ptr<quic::Connection> connection_;
  asio::steady_timer timer_;
  bool flush_scheduled_ = false;
  Bytes receive_buffer_;

  std::int64_t connect_stream_ = -1;
  FrameReader connect_frames_;
  CapsuleReader capsules_;
  std::map<std::int64_t, UniStreamReader> peer_streams_;
  std::optional<PeerSettings> peer_settings_;

  std::deque<Bytes> received_;
  WakeList waiters_;
};

}  // namespace orvane::webtransport
