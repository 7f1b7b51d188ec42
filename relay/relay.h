#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <spdlog/logger.h>

#include "protocol/datagram.h"
#include "protocol/reassembly_table.h"
#include "relay/address_pool.h"
#include "relay/counters.h"
#include "relay/outgoing_frame.h"
#include "relay/session_id.h"
#include "relay/switch_table.h"
#include "webtransport/result.h"

namespace orvane::relay {

// Hands one datagram to a session's transport; an error when the transport refuses it.
using DatagramSender =
    std::function<webtransport::Result<void>(SessionId, std::span<const std::uint8_t>)>;

// Hands one whole frame to the uplink; an error when the device refuses it.
using FrameSink = std::function<webtransport::Result<void>(std::span<const std::uint8_t>)>;

// The uplink's place in the switch table; sessions are numbered from 1.
inline constexpr SessionId kUplinkPort = 0;

struct SessionSummary {
  SessionId id = 0;
  std::string peer;
  std::optional<protocol::MacAddress> mac;
  std::optional<protocol::Ipv4Address> address;
  std::chrono::steady_clock::duration duration{};
  std::uint64_t frames_in = 0;
  std::uint64_t frames_out = 0;
};

// "session 3 ended peer=127.0.0.1:50000 mac=52:54:... ip=10.0.2.15 duration=1.250s
// frames_in=4 frames_out=7 reason=idle timeout" on one line.
std::string summary_line(const SessionSummary& summary, std::string_view reason);

// What the relay does with the datagrams of its sessions, apart from the transport:
// Register is answered with an address, frames are switched between sessions (split
// frames joined first and cut again for each receiver), heartbeats keep quiet.
class Relay {
 public:
  Relay(AddressPool pool, DatagramSender send, spdlog::logger& log);

  SessionId open_session(std::string peer, std::chrono::steady_clock::time_point now);
  void handle_datagram(SessionId from, std::span<const std::uint8_t> payload);
  SessionSummary close_session(SessionId id, std::chrono::steady_clock::time_point now);

  // A port to a real network (a TAP device). It is bound to no MAC: any number of machines
  // may sit behind it, and it gets every flooded frame.
  void attach_uplink(FrameSink sink);
  void handle_uplink_frame(std::span<const std::uint8_t> frame);

  const RelayCounters& counters() const { return counters_; }

 private:
  struct Session {
    std::string peer;
    std::chrono::steady_clock::time_point opened_at;
    std::optional<protocol::MacAddress> mac;
    std::optional<protocol::Ipv4Address> address;
    protocol::ReassemblyTable reassembly;
    FrameIdCounter frame_ids;
    std::uint64_t frames_in = 0;
    std::uint64_t frames_out = 0;
  };

  void handle_control(SessionId from, Session& session, std::string_view text);
  void handle_register(SessionId from, Session& session, std::string_view text);
  void switch_frame(SessionId from, Session& session, std::span<const std::uint8_t> frame);
  // Sends a learned frame on to its destination port, or floods it.
  void forward(SessionId from, std::span<const std::uint8_t> frame);
  void deliver_to_uplink(std::span<const std::uint8_t> frame);
  void deliver(SessionId to, Session& receiver, OutgoingFrame& frame, std::size_t frame_length);

  AddressPool pool_;
  SwitchTable switch_table_;
  DatagramSender send_;
  FrameSink uplink_;
  spdlog::logger& log_;
  std::map<SessionId, Session> sessions_;  // ordered, so floods go out in a stable order
  SessionId last_id_ = 0;
  RelayCounters counters_;
};

}  // namespace orvane::relay
