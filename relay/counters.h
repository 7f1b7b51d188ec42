#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "webtransport/server.h"

namespace orvane::relay {

struct RelayCounters {
  std::uint64_t sessions = 0;  // accepted since start
  std::uint64_t live_sessions = 0;
  std::uint64_t registrations = 0;
  std::uint64_t assignments_refused = 0;   // every address held by a live session
  std::uint64_t source_limit_refused = 0;  // the source holds its share of the pool
  std::uint64_t hijacks_refused = 0;       // Register for a MAC whose holder answered
  std::uint64_t takeovers = 0;             // ... whose holder did not: it was ended
  std::uint64_t mac_change_refused = 0;    // a second, different MAC on one session
  std::uint64_t frames_received = 0;       // whole or reassembled, from any session
  std::uint64_t frames_forwarded = 0;      // one per receiver a frame reached
  std::uint64_t bytes_forwarded = 0;       // frame bytes, counted per receiver
  std::uint64_t frames_unregistered = 0;   // from a session that has no MAC yet
  std::uint64_t frames_spoofed = 0;        // source MAC not the session's
  std::uint64_t floods_limited = 0;        // flooded frames past a session's rate
  std::uint64_t reassembly_refused = 0;    // chunks past the memory budget
  std::uint64_t malformed_dropped = 0;
  std::uint64_t unknown_kinds = 0;
  std::uint64_t frames_too_large = 0;  // more chunks than a chunk count can number
  std::uint64_t sends_refused = 0;     // datagrams the transport would not take
  std::uint64_t session_failures = 0;  // sessions ended by a fault in their own task
  std::uint64_t uplink_frames_in = 0;  // from the TAP device
  std::uint64_t uplink_frames_out = 0;
  std::uint64_t uplink_dropped = 0;  // frames the TAP device would not take
  std::uint64_t handed_over = 0;     // packets that reached another thread's socket
  std::uint64_t placed = 0;          // new connections' packets sent to a less busy thread
  bool steered = false;              // the kernel steers packets to their thread's socket
  std::vector<std::uint64_t> connections_per_thread;
  std::uint64_t thread_dropped = 0;  // datagrams lost between a connection's thread and the relay's
};

// "counters sessions=2 live=1 ..." on one line, the relay's counters, then its server's,
// then the output lines it could not write.
std::string counters_line(const RelayCounters& counters, const webtransport::ServerStats& server,
                          std::uint64_t lines_dropped);

}  // namespace orvane::relay
