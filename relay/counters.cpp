#include "relay/counters.h"

#include <fmt/format.h>

namespace orvane::relay {

std::string counters_line(const RelayCounters& c) {
  return fmt::format(
      "counters sessions={} live={} registrations={} assignments_refused={} frames_received={} "
      "frames_forwarded={} bytes_forwarded={} malformed_dropped={} unknown_kinds={} "
      "frames_too_large={} sends_refused={} tap_in={} tap_out={} tap_dropped={}",
      c.sessions, c.live_sessions, c.registrations, c.assignments_refused, c.frames_received,
      c.frames_forwarded, c.bytes_forwarded, c.malformed_dropped, c.unknown_kinds,
      c.frames_too_large, c.sends_refused, c.uplink_frames_in, c.uplink_frames_out,
      c.uplink_dropped);
}

}  // namespace orvane::relay
