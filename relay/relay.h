#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "protocol/datagram.h"
#include "protocol/decode.h"
#include "protocol/reassembly_table.h"
#include "relay/address_pool.h"
#include "relay/counters.h"
#include "relay/flood_limiter.h"
#include "relay/outgoing_frame.h"
#include "relay/session_id.h"
#include "relay/switch_table.h"
#include "webtransport/result.h"
#include "webtransport/session/memory_budget.h"

namespace orvane::relay {

using Clock = std::chrono::steady_clock;

// Hands one datagram to a session's transport; an error when the transport refuses it.
using DatagramSender =
    std::function<webtransport::Result<void>(SessionId, std::span<const std::uint8_t>)>;

// Hands one whole frame to the uplink; an error when the device refuses it.
using FrameSink = std::function<webtransport::Result<void>(std::span<const std::uint8_t>)>;

// The uplink's place in the switch table; sessions are numbered from 1.
inline constexpr SessionId kUplinkPort = 0;

// What the relay needs of its sessions' transport.
struct RelayTransport {
  DatagramSender send;
  // Asks whether the holder of a MAC still answers, on behalf of the newcomer that
  // registered it. Once known, the holder is ended if it did not answer, and
  // Relay::takeover_settled(newcomer) is called either way.
  std::function<void(SessionId holder, SessionId newcomer)> probe_holder;
};

struct RelayLimits {
  // Registered sessions (and so leases) per source address.
  std::size_t sessions_per_source = 16;
  // Flooded frames a session may send per second.
  unsigned flood_rate = 200;
  // How long the holder of a MAC has to answer a probe.
  std::chrono::steady_clock::duration probe_timeout = std::chrono::seconds(1);
  // Machines learned behind the uplink.
  std::size_t uplink_macs = 4096;
};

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
// Register binds a session to its MAC and is answered with an address, frames are
// switched between registered sessions (split frames joined first and cut again for
// each receiver), heartbeats keep quiet.
class Relay {
 public:
  // The budget, when given, is charged with the chunks held for reassembly.
  Relay(AddressPool pool, RelayTransport transport, RelayLimits limits, spdlog::logger& log,
        std::shared_ptr<webtransport::MemoryBudget> budget = nullptr);

  // source: the peer's address without its port, the unit of the per-source limit.
  // frame_ids: the receiver's split-frame ids, when others cut frames for it too.
  SessionId open_session(std::string peer, std::string source, Clock::time_point now,
                         std::shared_ptr<FrameIdCounter> frame_ids = nullptr);
  void handle_datagram(SessionId from, std::span<const std::uint8_t> payload,
                       Clock::time_point now);
  // The probe asked for on behalf of newcomer is over (its holder ended if dead): the MAC
  // goes to the newcomer if free, else the newcomer is refused.
  void takeover_settled(SessionId newcomer);
  SessionSummary close_session(SessionId id, Clock::time_point now);

  // A port to a real network (a TAP device). It is bound to no MAC: any number of machines
  // may sit behind it, and it gets every flooded frame. Their MACs are learned from the
  // frames it brings, and no session may register them.
  void attach_uplink(FrameSink sink);
  void handle_uplink_frame(std::span<const std::uint8_t> frame);

  const RelayCounters& counters() const { return counters_; }
  std::size_t bound_macs() const { return switch_table_.size(); }

  // Called after every change of the MACs bound to sessions, before the session that
  // registered hears of it, so that whoever switches from a copy can have it first.
  void on_bindings_changed(std::function<void()> changed) {
    bindings_changed_ = std::move(changed);
  }
  // Every registered session's MAC.
  std::vector<std::pair<protocol::MacAddress, SessionId>> bindings() const;

 private:
  struct Session {
    Session(std::string peer_text, std::string source_address, Clock::time_point now,
            std::shared_ptr<webtransport::MemoryBudget> budget, unsigned flood_rate,
            std::shared_ptr<FrameIdCounter> ids)
        : peer(std::move(peer_text)),
          source(std::move(source_address)),
          opened_at(now),
          reassembly_charge(std::move(budget)),
          frame_ids(std::move(ids)),
          floods(flood_rate) {}

    std::string peer;
    std::string source;
    Clock::time_point opened_at;
    std::optional<protocol::MacAddress> mac;
    std::optional<protocol::Ipv4Address> address;
    std::optional<protocol::MacAddress> probing_for;  // a Register waiting on a probe
    std::optional<Clock::time_point> last_probe;
    protocol::ReassemblyTable reassembly;
    webtransport::BudgetCharge reassembly_charge;
    std::shared_ptr<FrameIdCounter> frame_ids;
    FloodLimiter floods;
    std::uint64_t frames_in = 0;
    std::uint64_t frames_out = 0;
  };

  void handle_control(SessionId from, Session& session, std::string_view text,
                      Clock::time_point now);
  void handle_register(SessionId from, Session& session, std::string_view text,
                       Clock::time_point now);
  void assign(SessionId from, Session& session, const protocol::MacAddress& mac);
  void refuse(SessionId from, std::string_view reason);
  void offer_chunk(SessionId from, Session& session, const protocol::ChunkDatagram& chunk,
                   Clock::time_point now);
  void switch_frame(SessionId from, Session& session, std::span<const std::uint8_t> frame,
                    Clock::time_point now);
  // Sends a frame on to its destination port, or floods it.
  void forward(SessionId from, std::span<const std::uint8_t> frame);
  void deliver_to_uplink(std::span<const std::uint8_t> frame);
  void deliver(SessionId to, Session& receiver, OutgoingFrame& frame, std::size_t frame_length);

  AddressPool pool_;
  SwitchTable switch_table_;
  RelayTransport transport_;
  FrameSink uplink_;
  std::function<void()> bindings_changed_;
  RelayLimits limits_;
  spdlog::logger& log_;
  std::shared_ptr<webtransport::MemoryBudget> budget_;
  std::map<SessionId, Session> sessions_;  // ordered, so floods go out in a stable order
  std::unordered_map<std::string, std::size_t> registered_per_source_;
  SessionId last_id_ = 0;
  RelayCounters counters_;
};

}  // namespace orvane::relay
