/*
 * Flattens the relay's counters, its server's statistics and the count of lost output lines into
 * one line of space-separated name=value pairs. It reads its arguments and changes nothing, so the
 * figures are only as consistent with each other as the two structs passed in.
 */
#include "relay/counters.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace orvane::relay {

std::string counters_line(const RelayCounters& c, const webtransport::ServerStats& s,
                          std::uint64_t lines_dropped) {
  // Values are matched to labels by position alone: swapping two integers still compiles and
  // prints each under the other's name, so a new counter goes at the same place in both lists.
  // Labels may differ from fields, as tap_in does from uplink_frames_in. The per-thread list is
  // joined without spaces to stay one field: {4, 7} gives connections_per_thread=4,7, and an empty
  // list leaves nothing after the equals sign.
  return fmt::format(
      "counters sessions={} live={} registrations={} assignments_refused={} "
      "source_limit_refused={} hijacks_refused={} takeovers={} mac_change_refused={} "
      "frames_received={} frames_forwarded={} bytes_forwarded={} frames_unregistered={} "
      "frames_spoofed={} floods_limited={} reassembly_refused={} malformed_dropped={} "
      "unknown_kinds={} frames_too_large={} sends_refused={} session_failures={} tap_in={} "
      "tap_out={} tap_dropped={} handed_over={} placed={} steered={} connections_per_thread={} "
      "thread_dropped={} "
      "connections={} handshakes={} connections_refused={} source_handshakes_refused={} "
      "retries_sent={} retry_tokens_refused={} handshake_timeouts={} early_datagrams_dropped={} "
      "datagrams_dropped={} socket_drops={} requests_refused={} h3_errors={} memory_used={} "
      "memory_peak={} memory_refused={} lines_dropped={}",
      c.sessions, c.live_sessions, c.registrations, c.assignments_refused, c.source_limit_refused,
      c.hijacks_refused, c.takeovers, c.mac_change_refused, c.frames_received, c.frames_forwarded,
      c.bytes_forwarded, c.frames_unregistered, c.frames_spoofed, c.floods_limited,
      c.reassembly_refused, c.malformed_dropped, c.unknown_kinds, c.frames_too_large,
      c.sends_refused, c.session_failures, c.uplink_frames_in, c.uplink_frames_out,
      c.uplink_dropped, c.handed_over, c.placed, c.steered ? 1 : 0,
      fmt::join(c.connections_per_thread, ","), c.thread_dropped, s.connections, s.handshakes,
      s.connections_refused, s.source_handshakes_refused, s.retries_sent, s.retry_tokens_refused,
      s.handshake_timeouts, s.early_datagrams_dropped, s.datagrams_dropped, s.socket_drops,
      s.requests_refused, s.h3_errors, s.memory_used, s.memory_peak, s.memory_refused,
      lines_dropped);
}

}  // namespace orvane::relay
