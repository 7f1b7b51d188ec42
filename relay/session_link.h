#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/ip/udp.hpp>

#include "relay/forwarding_table.h"
#include "relay/outgoing_frame.h"
#include "relay/spsc_queue.h"
#include "webtransport/server.h"
#include "webtransport/session/wake_list.h"

namespace orvane::relay {

class IoWorker;

// What was lost or rerouted between the threads, for the counters line.
struct ThreadCounters {
  std::atomic<std::uint64_t> handed_over{0};  // packets that reached the wrong worker
  std::atomic<std::uint64_t> placed{0};       // new connections' packets sent to a less busy worker
  std::atomic<std::uint64_t> sends_refused{0};  // by a connection, after the hand-over
};

// What one worker switched itself, without the relay thread. Each worker writes only its
// own, on a line of its own; the relay thread sums them for the counters line.
struct alignas(64) ForwardingCounters {
  std::atomic<std::uint64_t> frames_received{0};
  std::atomic<std::uint64_t> frames_forwarded{0};
  std::atomic<std::uint64_t> bytes_forwarded{0};
  std::atomic<std::uint64_t> reassembly_refused{0};
  std::atomic<std::uint64_t> sends_refused{0};
  std::atomic<std::uint64_t> handoff_dropped{0};  // a queue full, or the receiver gone

  void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
  }
};

// One session as both threads see it: the worker thread that runs its connection and the
// switch thread that runs the relay. Datagrams cross in one queue each way; flags say when
// the other side has something to look at, so that a burst wakes it once. Unicast frames
// between registered sessions do not cross: the workers switch them (ForwardingTable).
struct SessionLink {
  // About a socket buffer's worth of datagrams each way.
  static constexpr std::size_t kQueueCapacity = 1024;

  SessionLink(asio::ip::udp::endpoint peer_address, std::string session_path,
              std::shared_ptr<IoWorker> owner, std::shared_ptr<ThreadCounters> thread_counters,
              std::size_t worker_index, std::uint64_t session_key)
      : peer(peer_address),
        path(std::move(session_path)),
        worker(std::move(owner)),
        counters(std::move(thread_counters)),
        port{.worker = worker_index, .session = session_key} {}

  const asio::ip::udp::endpoint peer;
  const std::string path;
  const std::shared_ptr<IoWorker> worker;
  const std::shared_ptr<ThreadCounters> counters;
  // Its place among the workers' sessions; keys are never reused.
  const ForwardingPort port;
  // The receiver's split-frame ids, taken by whichever thread cuts a frame for it.
  const std::shared_ptr<FrameIdCounter> frame_ids = std::make_shared<FrameIdCounter>();

  // Frames the workers switched without the relay thread, for the session's summary, and
  // when the session last sent one (steady clock ticks), for its idle timeout.
  std::atomic<std::uint64_t> frames_in{0};
  std::atomic<std::uint64_t> frames_out{0};
  std::atomic<std::chrono::steady_clock::rep> last_forwarded{0};

  // Worker to switch.
  SpscQueue<webtransport::Bytes> inbound{kQueueCapacity};
  std::atomic<bool> readable{false};
  // How many of the datagrams taken from inbound the switch has dealt with, stored after it
  // has: a frame the worker would switch itself waits until this reaches what it pushed,
  // so that it cannot overtake them. The worker sets worker_waits, and the switch clears it
  // and has the worker look again, while the worker holds a datagram back for this or for
  // room in inbound.
  std::atomic<std::uint64_t> handled_by_switch{0};
  std::atomic<bool> worker_waits{false};
  // The session ended; end_reason is written before ended is set and never after.
  std::string end_reason;
  std::atomic<bool> ended{false};

  // Switch to worker.
  SpscQueue<webtransport::Bytes> outbound{kQueueCapacity};
  std::atomic<bool> has_work{false};
  // Written before close_requested is set and never after.
  std::uint32_t close_code = 0;
  std::string close_reason;
  std::atomic<bool> close_requested{false};

  // Worker thread only.
  webtransport::WakeList switch_progress;

  // Switch thread only.
  webtransport::WakeList readable_waiters;
  webtransport::WakeList probe_waiters;
};

}  // namespace orvane::relay
