#pragma once

#include <cstdint>
#include <string>

namespace orvane::relay {

struct RelayCounters {
  std::uint64_t sessions = 0;  // accepted since start
  std::uint64_t live_sessions = 0;
  std::uint64_t registrations = 0;
  std::uint64_t assignments_refused = 0;  // every address held by a live session
  std::uint64_t frames_received = 0;      // whole or reassembled, from any session
  std::uint64_t frames_forwarded = 0;     // one per receiver a frame reached
  std::uint64_t bytes_forwarded = 0;      // frame bytes, counted per receiver
  std::uint64_t malformed_dropped = 0;
  std::uint64_t unknown_kinds = 0;
  std::uint64_t frames_too_large = 0;  // more chunks than a chunk count can number
  std::uint64_t sends_refused = 0;     // datagrams the transport would not take
  std::uint64_t uplink_frames_in = 0;  // from the TAP device
  std::uint64_t uplink_frames_out = 0;
  std::uint64_t uplink_dropped = 0;  // frames the TAP device would not take
};

// "counters sessions=2 live=1 ..." on one line.
std::string counters_line(const RelayCounters& counters);

}  // namespace orvane::relay
