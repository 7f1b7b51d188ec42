#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "protocol/reassembly_table.h"
#include "relay/forwarding_table.h"
#include "relay/frame_hand_off.h"
#include "relay/session_link.h"
#include "relay/spsc_queue.h"
#include "webtransport/server.h"
#include "webtransport/session/memory_budget.h"
#include "webtransport/session/poll_window.h"
#include "webtransport/session/wake_list.h"

namespace orvane::relay {

class SwitchSide;

// A thread of its own with a WebTransport endpoint on the shared port: it runs the QUIC
// connections of the sessions the kernel sends to its socket. A unicast frame from one
// registered session to another it switches itself, by its copy of the forwarding table:
// straight to the receiver when that session is its own, else into the receiver's
// worker's queue from this one. Everything else crosses to the switch thread through the
// session's link. No other thread touches its connections.
class IoWorker : public std::enable_shared_from_this<IoWorker> {
 public:
  IoWorker(std::size_t index, std::shared_ptr<SwitchSide> switch_side,
           std::shared_ptr<ThreadCounters> counters, std::shared_ptr<const TableSlot> tables,
           webtransport::PollWindow::Limits poll_limits);
  IoWorker(const IoWorker&) = delete;
  IoWorker& operator=(const IoWorker&) = delete;
  ~IoWorker();

  webtransport::Result<void> open(webtransport::ServerConfig config);
  asio::ip::udp::endpoint local_endpoint() const;
  // Whether the kernel steers packets to their owner's socket; before start().
  bool steered() const { return endpoint_->steered(); }
  // As the system granted them; before start().
  int receive_buffer_bytes() const { return endpoint_->receive_buffer_bytes(); }
  int send_buffer_bytes() const { return endpoint_->send_buffer_bytes(); }
  // Every worker of the pool by index, this one included; before start(). They must all be
  // stopped before any is destroyed.
  void join(std::vector<IoWorker*> peers);
  void start();
  // Closes every connection, lets the thread finish and waits for it. From another thread.
  void stop();

  // From any thread.
  void wake();
  void receive_handed_over(webtransport::HandedPacket packet);
  // The switch thread took datagrams of the link's session that its pump waits on.
  void resume(const std::shared_ptr<SessionLink>& link);
  // A peer delivered frames this worker handed it, while one of its pumps waited on them.
  void resume_after_delivery();
  // Whether the link's session acknowledges a probe within timeout; on_answer runs on this
  // worker's thread.
  void probe(std::shared_ptr<SessionLink> link, std::chrono::steady_clock::duration timeout,
             std::function<void(bool)> on_answer);
  // Waits for the worker's thread to read them.
  webtransport::ServerStats stats();
  const ForwardingCounters& forwarding_counters() const { return forwarding_; }

 private:
  // Frames on their way to sessions of another worker: the datagram to send as it is, or a
  // frame too long for one, to be cut with the receiver's frame ids. A joined frame may be
  // far larger than a datagram, so it is charged to the memory budget until it is sent.
  using HandQueue = FrameHandOff;

  struct Local {
    SessionLink* link;
    webtransport::ServerSession* session;
  };

  // What a worker keeps of each of its sessions as a sender: the chunks of its split frames,
  // and how many datagrams it passed to the switch thread.
  struct Sender {
    explicit Sender(std::shared_ptr<webtransport::MemoryBudget> budget)
        : charge(std::move(budget)) {}
    protocol::ReassemblyTable reassembly;
    webtransport::BudgetCharge charge;
    std::uint64_t pushed_to_switch = 0;
    // The peers it handed frames to that may not have delivered them yet: by peer, the
    // count that peer's queue from here had reached with the last of them.
    std::vector<std::pair<std::size_t, std::uint64_t>> handed;
  };

  // Where a datagram that a session sent goes from this thread.
  struct Step {
    enum class Kind {
      Done,      // switched or dropped here
      ToSwitch,  // to the switch thread's queue
      Forward,   // to port: the datagram to send as it is, or a joined frame to cut (split)
    };
    Kind kind = Kind::Done;
    ForwardingPort port{};
    bool split = false;
  };

  asio::awaitable<void> accept_sessions();
  asio::awaitable<void> pump(webtransport::ServerSession session,
                             std::shared_ptr<SessionLink> link);
  // Decides for a datagram the session sent: a registered session's unicast frame is this
  // thread's to forward, anything else the switch thread's. Chunks are joined here; the
  // joined frame replaces the chunk in datagram.
  Step switch_here(SessionLink& link, Sender& sender, webtransport::Bytes& datagram);
  // Carries the step out, or false when it has to wait (what_holds).
  bool take_step(SessionLink& link, Sender& sender, const Step& step,
                 webtransport::Bytes& datagram);
  // What a step has to wait for, so that no datagram of the session overtakes an earlier one
  // that went the other way: a frame to forward, until the switch thread has dealt with
  // everything the session sent it; a datagram for the switch thread, until the peers have
  // delivered the frames handed to them, and for room in its queue.
  enum class Hold { Nothing, Switch, Peers };
  Hold what_holds(const SessionLink& link, Sender& sender, const Step& step) const;
  asio::awaitable<void> wait_for(SessionLink& link, Sender& sender, const Step& step);
  void forward(Sender& sender, const ForwardingPort& to, std::span<const std::uint8_t> payload,
               bool split);
  void deliver(std::uint64_t to, std::span<const std::uint8_t> payload, bool split);
  void ring_peers();
  // Takes what the other workers handed over and what the switch queued, and carries out
  // the closes it asked for.
  void serve();
  // Writes what deliver() queued at once, instead of on a later turn of this thread's loop.
  void flush_delivered();
  void refresh_table() { tables_->refresh(table_, table_version_); }

  const std::size_t index_;
  std::shared_ptr<SwitchSide> switch_side_;
  std::shared_ptr<ThreadCounters> counters_;
  std::shared_ptr<const TableSlot> tables_;
  // The port's budget, charged for frames on their way to another worker, and this worker's
  // share of it, for what only this thread charges and releases.
  std::shared_ptr<webtransport::MemoryBudget> budget_;
  std::shared_ptr<webtransport::MemoryBudget> share_;
  webtransport::PollWindow::Limits poll_limits_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::optional<webtransport::ServerEndpoint> endpoint_;
  bool closing_ = false;
  Doorbell bell_;
  std::map<SessionLink*, webtransport::ServerSession*> sessions_;
  std::unordered_map<std::uint64_t, Local> by_key_;
  std::uint64_t last_key_ = 0;
  // This thread's copy of the table and the version it is of.
  std::shared_ptr<const ForwardingTable> table_;
  std::uint64_t table_version_ = 0;
  std::vector<IoWorker*> peers_;
  // To each peer, made on first use: only this thread pushes, only that peer pops.
  std::vector<std::unique_ptr<HandQueue>> outbox_;
  std::vector<bool> to_ring_;
  // Sessions that deliver() gave datagrams to since the last flush_delivered().
  std::vector<webtransport::ServerSession*> delivered_;
  // From each peer: set once by that peer, with release, when it makes its queue to here.
  std::vector<std::atomic<HandQueue*>> inbox_;
  // Pumps waiting for the peers to deliver what they handed over.
  webtransport::WakeList deliveries_;
  ForwardingCounters forwarding_;
  std::thread thread_;
};

}  // namespace orvane::relay
