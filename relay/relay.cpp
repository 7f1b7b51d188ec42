#include "relay/relay.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "protocol/decode.h"
#include "relay/control_message.h"
#include "relay/mac_text.h"

namespace orvane::relay {
namespace {

protocol::MacAddress mac_at(std::span<const std::uint8_t> frame, std::size_t offset) {
  protocol::MacAddress mac;
  std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(offset), mac.size(), mac.begin());
  return mac;
}

}  // namespace

std::string summary_line(const SessionSummary& summary, std::string_view reason) {
  const double seconds = std::chrono::duration<double>(summary.duration).count();
  return fmt::format(
      "session {} ended peer={} mac={} ip={} duration={:.3f}s frames_in={} "
      "frames_out={} reason={}",
      summary.id, summary.peer, summary.mac ? mac_text(*summary.mac) : "-",
      summary.address ? ipv4_text(*summary.address) : "-", seconds, summary.frames_in,
      summary.frames_out, reason);
}

Relay::Relay(AddressPool pool, DatagramSender send, spdlog::logger& log)
    : pool_(std::move(pool)), send_(std::move(send)), log_(log) {}

SessionId Relay::open_session(std::string peer, std::chrono::steady_clock::time_point now) {
  const SessionId id = ++last_id_;
  Session& session = sessions_[id];
  session.peer = std::move(peer);
  session.opened_at = now;
  ++counters_.sessions;
  ++counters_.live_sessions;
  return id;
}

SessionSummary Relay::close_session(SessionId id, std::chrono::steady_clock::time_point now) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) {
    SessionSummary unknown;
    unknown.id = id;
    return unknown;
  }
  Session& session = found->second;
  SessionSummary summary{.id = id,
                         .peer = std::move(session.peer),
                         .mac = session.mac,
                         .address = session.address,
                         .duration = now - session.opened_at,
                         .frames_in = session.frames_in,
                         .frames_out = session.frames_out};
  pool_.release(id);
  switch_table_.forget(id);
  sessions_.erase(found);
  --counters_.live_sessions;
  return summary;
}

void Relay::handle_datagram(SessionId from, std::span<const std::uint8_t> payload) {
  const auto found = sessions_.find(from);
  if (found == sessions_.end()) return;
  Session& session = found->second;
  const auto decoded = protocol::decode_datagram(payload);

  if (std::holds_alternative<protocol::Ignored>(decoded)) {
    ++counters_.malformed_dropped;
    log_.debug("session {}: dropped a malformed datagram of {} bytes", from, payload.size());
  } else if (const auto* unknown = std::get_if<protocol::UnknownKind>(&decoded)) {
    ++counters_.unknown_kinds;
    log_.debug("session {}: dropped a datagram of unknown kind {}", from, unknown->kind);
  } else if (const auto* control = std::get_if<protocol::ControlMessage>(&decoded)) {
    handle_control(from, session, control->text);
  } else if (const auto* whole = std::get_if<protocol::FrameDatagram>(&decoded)) {
    switch_frame(from, session, whole->frame);
  } else if (const auto* chunk = std::get_if<protocol::ChunkDatagram>(&decoded)) {
    auto joined =
        session.reassembly.offer(chunk->frame_id, chunk->index, chunk->count, chunk->data);
    if (!joined) return;
    log_.trace("session {}: reassembled {} byte frame from {} chunks", from, joined->bytes.size(),
               joined->chunk_count);
    switch_frame(from, session, joined->bytes);
  }
}

void Relay::handle_control(SessionId from, Session& session, std::string_view text) {
  switch (classify_control(text)) {
    case ControlKind::Register:
      handle_register(from, session, text);
      return;
    case ControlKind::Heartbeat:
      return;
    case ControlKind::Other:
      ++counters_.malformed_dropped;
      log_.debug("session {}: dropped an unrecognised control message", from);
      return;
  }
}

void Relay::handle_register(SessionId from, Session& session, std::string_view text) {
  const auto mac = parse_register_mac(text);
  if (!mac) {
    ++counters_.malformed_dropped;
    log_.debug("session {}: dropped a Register message without a valid MAC", from);
    return;
  }
  ++counters_.registrations;
  const auto address = pool_.assign(*mac, from);
  if (!address) {
    ++counters_.assignments_refused;
    log_.warn("session {}: no address for {}: every address of the pool is held by a live session",
              from, mac_text(*mac));
    return;
  }
  session.mac = mac;
  session.address = address;
  log_.info("session {}: {} registered, assigned {}", from, mac_text(*mac), ipv4_text(*address));
  const auto assigned = encode_assigned(*address, pool_.services());
  if (const auto sent = send_(from, assigned); !sent) {
    ++counters_.sends_refused;
    log_.warn("session {}: Assigned not sent: {}", from, sent.error().text());
  }
}

void Relay::switch_frame(SessionId from, Session& session, std::span<const std::uint8_t> frame) {
  if (frame.size() < kEthernetHeaderSize) {
    ++counters_.malformed_dropped;
    log_.debug("session {}: dropped a {} byte frame, shorter than an Ethernet header", from,
               frame.size());
    return;
  }
  ++session.frames_in;
  ++counters_.frames_received;
  switch_table_.learn(mac_at(frame, 6), from);
  forward(from, frame);
}

void Relay::attach_uplink(FrameSink sink) {
  uplink_ = std::move(sink);
}

void Relay::handle_uplink_frame(std::span<const std::uint8_t> frame) {
  if (frame.size() < kEthernetHeaderSize) {
    ++counters_.malformed_dropped;
    return;
  }
  ++counters_.uplink_frames_in;
  switch_table_.learn(mac_at(frame, 6), kUplinkPort);
  forward(kUplinkPort, frame);
}

void Relay::forward(SessionId from, std::span<const std::uint8_t> frame) {
  const auto to = switch_table_.lookup(mac_at(frame, 0));
  // A frame for a MAC behind its own sender goes nowhere, as on any switch port.
  if (to && *to == from) return;
  if (to && *to == kUplinkPort) {
    deliver_to_uplink(frame);
    return;
  }
  if (!to && from != kUplinkPort) deliver_to_uplink(frame);

  auto outgoing = OutgoingFrame::make(frame);
  if (!outgoing) {
    ++counters_.frames_too_large;
    log_.warn("port {}: dropped a {} byte frame, longer than {} chunks can carry", from,
              frame.size(), protocol::kMaxChunks);
    return;
  }
  if (to) {
    deliver(*to, sessions_.at(*to), *outgoing, frame.size());
    return;
  }
  for (auto& [id, receiver] : sessions_) {
    if (id != from) deliver(id, receiver, *outgoing, frame.size());
  }
}

void Relay::deliver_to_uplink(std::span<const std::uint8_t> frame) {
  if (!uplink_) return;
  if (const auto written = uplink_(frame); !written) {
    ++counters_.uplink_dropped;
    log_.debug("uplink: frame of {} bytes not taken: {}", frame.size(), written.error().text());
    return;
  }
  ++counters_.uplink_frames_out;
}

void Relay::deliver(SessionId to, Session& receiver, OutgoingFrame& frame,
                    std::size_t frame_length) {
  for (const auto& datagram : frame.datagrams_for(receiver.frame_ids)) {
    if (const auto sent = send_(to, datagram); !sent) {
      // The rest of the frame would be of no use to the receiver.
      ++counters_.sends_refused;
      log_.debug("session {}: datagram not sent: {}", to, sent.error().text());
      return;
    }
  }
  ++receiver.frames_out;
  ++counters_.frames_forwarded;
  counters_.bytes_forwarded += frame_length;
}

}  // namespace orvane::relay
