/*
 * Acts as a learning switch whose ports are registered sessions plus one optional uplink. A
 * session's datagram is decoded and either drives registration, which ends in assign or refuse, or
 * yields a frame that passes the sender checks in switch_frame and goes through forward to
 * deliver. Uplink frames join that path at forward. Registration that meets a live holder pauses
 * until the transport calls takeover_settled. A session's MAC and address, its switch table entry,
 * its lease and its source's count are set together in assign and undone together in
 * close_session. Nothing here takes a lock, so callers must not run these methods concurrently.
 */
#include "relay/relay.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "protocol/decode.h"
#include "relay/control_message.h"
#include "relay/frame_macs.h"
#include "relay/mac_text.h"

namespace orvane::relay {
// A session that never registered prints "-" for both mac and ip.
std::string summary_line(const SessionSummary& summary, std::string_view reason) {
  const double seconds = std::chrono::duration<double>(summary.duration).count();
  return fmt::format(
      "session {} ended peer={} mac={} ip={} duration={:.3f}s frames_in={} "
      "frames_out={} reason={}",
      summary.id, summary.peer, summary.mac ? mac_text(*summary.mac) : "-",
      summary.address ? ipv4_text(*summary.address) : "-", seconds, summary.frames_in,
      summary.frames_out, reason);
}

Relay::Relay(AddressPool pool, RelayTransport transport, RelayLimits limits, spdlog::logger& log,
             std::shared_ptr<webtransport::MemoryBudget> budget)
    : pool_(std::move(pool)),
      switch_table_(limits.uplink_macs),
      transport_(std::move(transport)),
      limits_(limits),
      log_(log),
      budget_(std::move(budget)) {}

SessionId Relay::open_session(std::string peer, std::string source, Clock::time_point now,
                              std::shared_ptr<FrameIdCounter> frame_ids) {
  // Incremented before use, so the first session gets 1 and 0 stays free for kUplinkPort.
  const SessionId id = ++last_id_;
  // Without a shared counter the session gets its own, so deliver can dereference frame_ids
  // unchecked.
  if (!frame_ids) frame_ids = std::make_shared<FrameIdCounter>();
  sessions_.try_emplace(id, std::move(peer), std::move(source), now, budget_, limits_.flood_rate,
                        std::move(frame_ids));
  ++counters_.sessions;
  ++counters_.live_sessions;
  return id;
}

// An unknown id gives a summary holding only that id and changes no counter, so closing a session
// twice does no harm to the counts.
SessionSummary Relay::close_session(SessionId id, Clock::time_point now) {
  const auto found = sessions_.find(id);
  if (found == sessions_.end()) {
    SessionSummary unknown;
    unknown.id = id;
    return unknown;
  }
  Session& session = found->second;
  // The peer text is moved out because the session is erased below; source must stay intact, since
  // the per-source count is looked up by it.
  SessionSummary summary{.id = id,
                         .peer = std::move(session.peer),
                         .mac = session.mac,
                         .address = session.address,
                         .duration = now - session.opened_at,
                         .frames_in = session.frames_in,
                         .frames_out = session.frames_out};
  // Only assign sets the MAC, and it also binds and counts it, so a session without one has
  // neither to undo.
  if (session.mac) {
    switch_table_.unbind(*session.mac);
    const auto count = registered_per_source_.find(session.source);
    if (count != registered_per_source_.end() && --count->second == 0) {
      // Dropping the entry at zero keeps the map from growing with every source that ever
      // registered.
      registered_per_source_.erase(count);
    }
  }
  pool_.release(id);
  // Read before the erase, which destroys the object that session refers to.
  const bool was_bound = session.mac.has_value();
  sessions_.erase(found);
  --counters_.live_sessions;
  // Runs after the erase, so a callback that calls bindings() no longer sees this session.
  if (was_bound && bindings_changed_) bindings_changed_();
  return summary;
}

void Relay::handle_datagram(SessionId from, std::span<const std::uint8_t> payload,
                            Clock::time_point now) {
  const auto found = sessions_.find(from);
  // A datagram that arrives after its session closed is dropped without being counted.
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
    handle_control(from, session, control->text, now);
  } else if (const auto* whole = std::get_if<protocol::FrameDatagram>(&decoded)) {
    switch_frame(from, session, whole->frame, now);
  } else if (const auto* chunk = std::get_if<protocol::ChunkDatagram>(&decoded)) {
    offer_chunk(from, session, *chunk, now);
  }
}

void Relay::offer_chunk(SessionId from, Session& session, const protocol::ChunkDatagram& chunk,
                        Clock::time_point now) {
  // Checked before anything is charged or stored, so an unregistered session cannot use up the
  // memory budget that sessions share.
  if (!session.mac) {
    ++counters_.frames_unregistered;
    return;
  }
  // The chunk is charged before the table gets it; a refused charge leaves the table untouched.
  if (!session.reassembly_charge.add(chunk.data.size())) {
    ++counters_.reassembly_refused;
    log_.debug("session {}: dropped a chunk, the memory budget is spent", from);
    return;
  }
  auto joined = session.reassembly.offer(chunk.frame_id, chunk.index, chunk.count, chunk.data);
  // The table may have handed a frame over or given older ones up.
  const std::size_t held = session.reassembly.buffered_bytes();
  // Brings the charge down to what is really held. With 2400 bytes buffered, a 1200 byte chunk
  // raises the charge to 3600; if it completes the only frame and the table then holds 0, all 3600
  // are given back.
  if (session.reassembly_charge.bytes() > held) {
    session.reassembly_charge.remove(session.reassembly_charge.bytes() - held);
  }
  if (!joined) return;
  log_.trace("session {}: reassembled {} byte frame from {} chunks", from, joined->bytes.size(),
             joined->chunk_count);
  // A joined frame meets the same length, source MAC and flood checks as one that arrived whole.
  switch_frame(from, session, joined->bytes, now);
}

void Relay::handle_control(SessionId from, Session& session, std::string_view text,
                           Clock::time_point now) {
  switch (classify_control(text)) {
    case ControlKind::Register:
      handle_register(from, session, text, now);
      return;
    case ControlKind::Heartbeat:
      return;
    case ControlKind::Other:
      ++counters_.malformed_dropped;
      log_.debug("session {}: dropped an unrecognised control message", from);
      return;
  }
}

// Ends in one of four ways: an answer at once, silence while a probe is pending, a probe of the
// present holder, or assign when the MAC is free. The checks run from the session's own state to
// the MAC's holder and then the source's limit, so a source over its limit cannot cause a probe.
void Relay::handle_register(SessionId from, Session& session, std::string_view text,
                            Clock::time_point now) {
  const auto mac = parse_register_mac(text);
  // A group address can be no port's own.
  if (!mac || is_group_address(*mac)) {
    ++counters_.malformed_dropped;
    log_.debug("session {}: dropped a Register message without a valid MAC", from);
    return;
  }
  ++counters_.registrations;
  if (session.mac) {
    // A client repeats its Register when the answer may have been lost.
    if (*session.mac == *mac) {
      if (const auto sent =
              transport_.send(from, encode_assigned(*session.address, pool_.services()));
          !sent) {
        ++counters_.sends_refused;
      }
      return;
    }
    // A session keeps its first MAC until it closes; a client that wants another must open a new
    // session.
    ++counters_.mac_change_refused;
    log_.warn("session {}: refused {}: the session is registered as {}", from, mac_text(*mac),
              mac_text(*session.mac));
    refuse(from, "this session is registered with another MAC");
    return;
  }
  if (session.probing_for) return;  // the first Register is still being decided

  const auto holder = switch_table_.lookup(*mac);
  if (holder == kUplinkPort) {
    ++counters_.hijacks_refused;
    log_.warn("session {}: refused {}: a machine behind the uplink has it", from, mac_text(*mac));
    refuse(from, "this MAC is held by a live session");
    return;
  }
  // Counts the source's registered sessions. With a limit of 16 and 16 held, a new MAC is refused,
  // but a MAC held by one of those 16 counts as 15 and passes. The subtraction cannot go below
  // zero, because such a holder is itself in the count.
  std::size_t held_by_source = 0;
  if (const auto count = registered_per_source_.find(session.source);
      count != registered_per_source_.end()) {
    held_by_source = count->second;
  }
  // Taking over its own lost session costs a source nothing.
  if (holder && sessions_.at(*holder).source == session.source) --held_by_source;
  if (held_by_source >= limits_.sessions_per_source) {
    ++counters_.source_limit_refused;
    log_.warn("session {}: no address for {}: {} already holds {} addresses", from, mac_text(*mac),
              session.source, limits_.sessions_per_source);
    refuse(from, "this source holds as many addresses as it may");
    return;
  }
  if (holder) {
    // A refused client repeats its Register: it may probe the holder again only now and
    // then, or its repeats would make the relay probe without end.
    if (session.last_probe && now - *session.last_probe < 5 * limits_.probe_timeout) {
      // With a probe_timeout of 1 s, a repeat 3 s after the last probe is refused here, while one
      // after 5 s starts a new probe.
      refuse(from, "this MAC is held by a live session");
      return;
    }
    // Either a stranger claims a live machine's MAC or the machine lost its path and
    // came back: only the holder's silence tells them apart.
    session.probing_for = mac;
    session.last_probe = now;
    log_.info("session {}: {} is held by session {}; probing it", from, mac_text(*mac), *holder);
    // probing_for has to be set before this call, because takeover_settled ignores a session
    // without it.
    transport_.probe_holder(*holder, from);
    return;
  }
  assign(from, session, *mac);
}

void Relay::takeover_settled(SessionId newcomer) {
  const auto found = sessions_.find(newcomer);
  // The newcomer may have closed while the probe ran; then nobody is left to answer and the MAC
  // stays as it is.
  if (found == sessions_.end() || !found->second.probing_for) return;
  Session& session = found->second;
  // Copied out, since the reset below clears the stored value. The reset lets a later Register be
  // considered again, whatever the outcome here.
  const protocol::MacAddress mac = *session.probing_for;
  session.probing_for.reset();
  // The table is asked again rather than the probe's result: a silent holder was closed and so
  // unbound, while a holder that answered, or another port that took the MAC meanwhile, still
  // shows up.
  if (const auto holder = switch_table_.lookup(mac); holder && *holder != newcomer) {
    ++counters_.hijacks_refused;
    log_.warn("session {}: refused {}: session {} holds it and answers", newcomer, mac_text(mac),
              *holder);
    refuse(newcomer, "this MAC is held by a live session");
    return;
  }
  ++counters_.takeovers;
  assign(newcomer, session, mac);
}

void Relay::assign(SessionId from, Session& session, const protocol::MacAddress& mac) {
  // The lease comes first because it alone can fail; on failure the session is still unregistered
  // and may try again.
  const auto address = pool_.assign(mac, from);
  if (!address) {
    ++counters_.assignments_refused;
    log_.warn("session {}: no address for {}: every address of the pool is held by a live session",
              from, mac_text(mac));
    refuse(from, "every address of the pool is held by a live session");
    return;
  }
  session.mac = mac;
  session.address = address;
  switch_table_.bind(mac, from);
  ++registered_per_source_[session.source];
  if (bindings_changed_) bindings_changed_();
  log_.info("session {}: {} registered, assigned {}", from, mac_text(mac), ipv4_text(*address));
  // A failed send does not undo the registration: when the client repeats its Register,
  // handle_register sends the same address again.
  if (const auto sent = transport_.send(from, encode_assigned(*address, pool_.services())); !sent) {
    ++counters_.sends_refused;
    log_.warn("session {}: Assigned not sent: {}", from, sent.error().text());
  }
}

// Only sends the answer. The session stays open, and its state is left as the caller set it.
void Relay::refuse(SessionId from, std::string_view reason) {
  if (const auto sent = transport_.send(from, encode_refused(reason)); !sent) {
    ++counters_.sends_refused;
  }
}

void Relay::switch_frame(SessionId from, Session& session, std::span<const std::uint8_t> frame,
                         Clock::time_point now) {
  // Must come before source_mac and destination_mac, which read the header.
  if (frame.size() < kEthernetHeaderSize) {
    ++counters_.malformed_dropped;
    log_.debug("session {}: dropped a {} byte frame, shorter than an Ethernet header", from,
               frame.size());
    return;
  }
  // Port security: a session speaks only for the MAC it registered.
  if (!session.mac) {
    ++counters_.frames_unregistered;
    return;
  }
  if (source_mac(frame) != *session.mac) {
    ++counters_.frames_spoofed;
    log_.debug("session {}: dropped a frame from {}, not its own MAC", from,
               mac_text(source_mac(frame)));
    return;
  }
  ++session.frames_in;
  ++counters_.frames_received;
  // Storm control: floods cost one copy per port, so a session gets only so many.
  if (!switch_table_.lookup(destination_mac(frame)) && !session.floods.allow(now)) {
    // The limiter is asked only when the destination has no known port, so frames to a known MAC
    // use none of the allowance. The frame dropped here has already been counted as received.
    ++counters_.floods_limited;
    return;
  }
  forward(from, frame);
}

std::vector<std::pair<protocol::MacAddress, SessionId>> Relay::bindings() const {
  std::vector<std::pair<protocol::MacAddress, SessionId>> bound;
  for (const auto& [id, session] : sessions_) {
    if (session.mac) bound.emplace_back(*session.mac, id);
  }
  return bound;
}

// An empty sink leaves the relay without an uplink, as deliver_to_uplink checks for one.
void Relay::attach_uplink(FrameSink sink) {
  uplink_ = std::move(sink);
}

void Relay::handle_uplink_frame(std::span<const std::uint8_t> frame) {
  if (frame.size() < kEthernetHeaderSize) {
    ++counters_.malformed_dropped;
    return;
  }
  ++counters_.uplink_frames_in;
  // Learned before forwarding, so that answers to this machine go to the uplink alone instead of
  // being flooded. The uplink passes no source MAC check and no flood limit.
  switch_table_.learn_uplink(source_mac(frame), kUplinkPort);
  forward(kUplinkPort, frame);
}

void Relay::forward(SessionId from, std::span<const std::uint8_t> frame) {
  const auto to = switch_table_.lookup(destination_mac(frame));
  // A frame for a MAC behind its own sender goes nowhere, as on any switch port.
  if (to && *to == from) return;
  if (to && *to == kUplinkPort) {
    deliver_to_uplink(frame);
    return;
  }
  // The uplink takes the frame whole, so this comes before the split: a flooded frame too long for
  // chunks still reaches the uplink.
  if (!to && from != kUplinkPort) deliver_to_uplink(frame);

  auto outgoing = OutgoingFrame::make(frame);
  if (!outgoing) {
    ++counters_.frames_too_large;
    log_.warn("port {}: dropped a {} byte frame, longer than {} chunks can carry", from,
              frame.size(), protocol::kMaxChunks);
    return;
  }
  if (to) {
    // close_session unbinds a MAC before it erases the session, so the id found in the table has
    // an entry here.
    deliver(*to, sessions_.at(*to), *outgoing, frame.size());
    return;
  }
  for (auto& [id, receiver] : sessions_) {
    // Unregistered sessions get no flooded frames. For a frame from the uplink, from is 0 and
    // matches no session, so every registered one receives it.
    if (id != from && receiver.mac) deliver(id, receiver, *outgoing, frame.size());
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
  // The datagrams are restamped for the next receiver of a flood, so the transport may not hold on
  // to the span after send returns.
  for (const auto& datagram : frame.datagrams_for(*receiver.frame_ids)) {
    if (const auto sent = transport_.send(to, datagram); !sent) {
      // The rest of the frame would be of no use to the receiver.
      ++counters_.sends_refused;
      log_.debug("session {}: datagram not sent: {}", to, sent.error().text());
      // Leaves only this receiver without the frame; a flood goes on to the next one. Chunks
      // already sent are not counted as a forwarded frame.
      return;
    }
  }
  ++receiver.frames_out;
  ++counters_.frames_forwarded;
  // Adds the frame's own length once, without datagram headers: a 3000 byte frame sent in three
  // chunks counts as one frame and 3000 bytes.
  counters_.bytes_forwarded += frame_length;
}

}  // namespace orvane::relay
