#include "relay/io_worker.h"

#include <algorithm>
#include <future>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "protocol/decode.h"
#include "protocol/encode.h"
#include "relay/outgoing_frame.h"
#include "relay/switch_side.h"
#include "webtransport/session/polling_run.h"

namespace orvane::relay {
namespace {

// A busy session yields the loop after this many datagrams, so that it cannot starve the others.
constexpr int kDatagramsPerTurn = 64;
// Session keys carry their worker's index above this many bits, so no two workers share one.
constexpr int kKeyBits = 48;

}  // namespace

IoWorker::IoWorker(std::size_t index, std::shared_ptr<SwitchSide> switch_side,
                   std::shared_ptr<ThreadCounters> counters,
                   std::shared_ptr<const TableSlot> tables,
                   webtransport::PollWindow::Limits poll_limits)
    : index_(index),
      switch_side_(std::move(switch_side)),
      counters_(std::move(counters)),
      tables_(std::move(tables)),
      poll_limits_(poll_limits) {}

IoWorker::~IoWorker() {
  if (thread_.joinable()) stop();
}

webtransport::Result<void> IoWorker::open(webtransport::ServerConfig config) {
  budget_ = config.shared_budget;
  auto endpoint = webtransport::ServerEndpoint::create(io_, std::move(config));
  if (!endpoint) return endpoint.error();
  endpoint_.emplace(std::move(endpoint).value());
  share_ = endpoint_->memory_budget();
  return {};
}

asio::ip::udp::endpoint IoWorker::local_endpoint() const {
  return endpoint_->local_endpoint();
}

void IoWorker::join(std::vector<IoWorker*> peers) {
  peers_ = std::move(peers);
  outbox_.resize(peers_.size());
  to_ring_.assign(peers_.size(), false);
  inbox_ = std::vector<std::atomic<HandQueue*>>(peers_.size());
}

void IoWorker::start() {
  refresh_table();
  asio::co_spawn(io_, accept_sessions(), asio::detached);
  thread_ = std::thread([this] {
    webtransport::PollWindow window(poll_limits_);
    webtransport::run_with_polling(io_, window);
  });
}

void IoWorker::stop() {
  // The sessions see their connections close and their pumps end; then run() returns.
  asio::post(io_, [this] {
    closing_ = true;
    // A pump that holds a datagram back for the switch thread gives it up.
    for (const auto& [link, session] : sessions_) link->switch_progress.notify_all();
    deliveries_.notify_all();
    if (endpoint_) endpoint_->close();
    work_.reset();
  });
  if (thread_.joinable()) thread_.join();
  endpoint_.reset();
}

void IoWorker::wake() {
  // Handlers hold the worker weakly: one queued after the thread ended must not keep alive
  // the io_context that holds it.
  if (bell_.ring()) {
    asio::post(io_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->serve();
    });
  }
}

void IoWorker::receive_handed_over(webtransport::HandedPacket packet) {
  asio::post(io_, [weak = weak_from_this(), packet = std::move(packet)] {
    const auto self = weak.lock();
    if (self && self->endpoint_) self->endpoint_->receive_handed_over(packet);
  });
}

void IoWorker::resume(const std::shared_ptr<SessionLink>& link) {
  // Held weakly: the link holds this worker, whose io_context holds the handler.
  asio::post(io_, [weak = std::weak_ptr<SessionLink>(link)] {
    if (auto link = weak.lock()) link->switch_progress.notify_all();
  });
}

void IoWorker::resume_after_delivery() {
  asio::post(io_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->deliveries_.notify_all();
  });
}

void IoWorker::probe(std::shared_ptr<SessionLink> link, std::chrono::steady_clock::duration timeout,
                     std::function<void(bool)> on_answer) {
  asio::post(io_, [weak = weak_from_this(), link = std::move(link), timeout,
                   on_answer = std::move(on_answer)]() mutable {
    const auto self = weak.lock();
    if (!self) return;
    const auto found = self->sessions_.find(link.get());
    if (found == self->sessions_.end()) {
      on_answer(false);
      return;
    }
    asio::co_spawn(
        self->io_,
        [session = found->second, timeout,
         on_answer = std::move(on_answer)]() -> asio::awaitable<void> {
          // The session's state outlives its handle for as long as the probe waits.
          on_answer(co_await session->answers_within(timeout));
        },
        asio::detached);
  });
}

webtransport::ServerStats IoWorker::stats() {
  std::promise<webtransport::ServerStats> read;
  auto stats = read.get_future();
  asio::post(io_, [this, &read] {
    read.set_value(endpoint_ ? endpoint_->stats() : webtransport::ServerStats{});
  });
  return stats.get();
}

asio::awaitable<void> IoWorker::accept_sessions() {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto accepted = co_await endpoint_->accept();
    if (!accepted) co_return;
    webtransport::ServerSession session = std::move(accepted).value();
    const std::uint64_t key = (std::uint64_t{index_} << kKeyBits) | ++last_key_;
    auto link = std::make_shared<SessionLink>(session.peer(), session.path(), shared_from_this(),
                                              counters_, index_, key);
    switch_side_->hand_accepted(link);
    asio::co_spawn(executor, pump(std::move(session), std::move(link)), asio::detached);
  }
}

asio::awaitable<void> IoWorker::pump(webtransport::ServerSession session,
                                     std::shared_ptr<SessionLink> link) {
  const auto executor = co_await asio::this_coro::executor;
  sessions_[link.get()] = &session;
  by_key_[link->port.session] = Local{.link = link.get(), .session = &session};
  Sender sender(share_);
  // Every datagram is read into this buffer, so that the session reuses the buffers it gets.
  webtransport::Bytes datagram;
  // The datagram in the buffer that waits for the switch thread; meanwhile the session's
  // later datagrams wait unread.
  std::optional<Step> held;
  bool ended = false;
  while (!ended) {
    if (held) {
      co_await wait_for(*link, sender, *held);
    } else {
      co_await session.wait_readable(std::chrono::steady_clock::time_point::max());
    }
    refresh_table();
    bool arrived = false;
    bool switched = false;
    for (int taken = 0; taken < kDatagramsPerTurn; ++taken) {
      if (!held) {
        auto received = session.try_receive_datagram(datagram);
        if (!received) break;
        if (!received->ok()) {
          link->end_reason = received->error().text();
          link->ended.store(true);
          ended = true;
          break;
        }
        held = switch_here(*link, sender, datagram);
      }
      if (take_step(*link, sender, *held, datagram)) {
        if (held->kind == Step::Kind::Forward) switched = true;
        if (held->kind == Step::Kind::ToSwitch) arrived = true;
      } else if (!closing_ && !link->close_requested.load()) {
        break;
      }
      // Else the relay closes the session or stops, and the switch thread may take nothing
      // more of it: what waited is given up.
      held.reset();
    }
    if (switched) {
      link->last_forwarded.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                 std::memory_order_relaxed);
      ring_peers();
    }
    // Behind the bells, so that the other workers' part of the batch starts first.
    flush_delivered();
    if ((arrived || ended) && !link->readable.exchange(true)) switch_side_->wake();
    if (!ended && !held) co_await asio::post(executor, asio::use_awaitable);
  }
  by_key_.erase(link->port.session);
  sessions_.erase(link.get());
}

IoWorker::Step IoWorker::switch_here(SessionLink& link, Sender& sender,
                                     webtransport::Bytes& datagram) {
  const std::uint64_t from = link.port.session;
  const auto decoded = protocol::decode_datagram(datagram);
  if (const auto* whole = std::get_if<protocol::FrameDatagram>(&decoded)) {
    const RouteDecision decision = route_frame(*table_, from, whole->frame);
    if (decision.route == Route::Relay) return {.kind = Step::Kind::ToSwitch};
    forwarding_.add(forwarding_.frames_received);
    forwarding_.add(link.frames_in);
    // The datagram of a whole frame is what the receiver gets: it goes on as it came.
    if (decision.route == Route::Forward) {
      return {.kind = Step::Kind::Forward, .port = decision.port, .split = false};
    }
    return {};
  }
  const auto* chunk = std::get_if<protocol::ChunkDatagram>(&decoded);
  if (chunk == nullptr) return {.kind = Step::Kind::ToSwitch};
  // Every session's chunks are joined here, registered or not as this thread's copy of the
  // table has it: were a frame's first chunks joined by the switch thread and the rest here,
  // the frame would be lost.
  if (!sender.charge.add(chunk->data.size())) {
    forwarding_.add(forwarding_.reassembly_refused);
    return {};
  }
  auto joined = sender.reassembly.offer(chunk->frame_id, chunk->index, chunk->count, chunk->data);
  // The table may have handed a frame over or given older ones up.
  const std::size_t held = sender.reassembly.buffered_bytes();
  if (sender.charge.bytes() > held) sender.charge.remove(sender.charge.bytes() - held);
  if (!joined) return {};
  const RouteDecision decision = route_frame(*table_, from, joined->bytes);
  if (decision.route == Route::Relay) {
    datagram = protocol::encode_frame_datagram(joined->bytes);
    return {.kind = Step::Kind::ToSwitch};
  }
  forwarding_.add(forwarding_.frames_received);
  forwarding_.add(link.frames_in);
  if (decision.route != Route::Forward) return {};
  datagram = std::move(joined->bytes);
  return {.kind = Step::Kind::Forward, .port = decision.port, .split = true};
}

IoWorker::Hold IoWorker::what_holds(const SessionLink& link, Sender& sender,
                                    const Step& step) const {
  switch (step.kind) {
    case Step::Kind::Done:
      return Hold::Nothing;
    case Step::Kind::ToSwitch:
      // The count is read before the queue: a look after the switch thread stored it sees
      // everything it took before, so a wait cannot miss its wake.
      (void)link.handled_by_switch.load();
      std::erase_if(sender.handed, [this](const auto& handed) {
        return outbox_[handed.first]->delivered() >= handed.second;
      });
      if (!sender.handed.empty()) return Hold::Peers;
      return link.inbound.full() ? Hold::Switch : Hold::Nothing;
    case Step::Kind::Forward:
      return link.handled_by_switch.load() != sender.pushed_to_switch ? Hold::Switch
                                                                      : Hold::Nothing;
  }
  return Hold::Nothing;
}

bool IoWorker::take_step(SessionLink& link, Sender& sender, const Step& step,
                         webtransport::Bytes& datagram) {
  if (what_holds(link, sender, step) != Hold::Nothing) return false;
  if (step.kind == Step::Kind::ToSwitch) {
    if (!link.inbound.try_push(datagram)) return false;
    ++sender.pushed_to_switch;
  } else if (step.kind == Step::Kind::Forward) {
    forward(sender, step.port, datagram, step.split);
  }
  return true;
}

asio::awaitable<void> IoWorker::wait_for(SessionLink& link, Sender& sender, const Step& step) {
  // The flags are set before looking again, as the other side stores its count before it
  // reads the flag: one of the two sees the other's write.
  link.worker_waits.store(true);
  for (const auto& [peer, count] : sender.handed) outbox_[peer]->sender_waits();
  const Hold hold = what_holds(link, sender, step);
  if (hold != Hold::Nothing && !closing_ && !link.close_requested.load()) {
    auto& waiters = hold == Hold::Switch ? link.switch_progress : deliveries_;
    co_await waiters.wait_until(co_await asio::this_coro::executor,
                                std::chrono::steady_clock::time_point::max());
  }
  link.worker_waits.store(false);
}

void IoWorker::forward(Sender& sender, const ForwardingPort& to,
                       std::span<const std::uint8_t> payload, bool split) {
  if (to.worker == index_ || to.worker >= peers_.size()) {
    deliver(to.session, payload, split);
    return;
  }
  auto& queue = outbox_[to.worker];
  if (!queue) {
    queue = std::make_unique<HandQueue>(SessionLink::kQueueCapacity);
    peers_[to.worker]->inbox_[index_].store(queue.get(), std::memory_order_release);
  }
  webtransport::BudgetCharge charge;
  if (split) {
    charge = webtransport::BudgetCharge(budget_);
    if (!charge.add(payload.size())) {
      forwarding_.add(forwarding_.handoff_dropped);
      return;
    }
  }
  if (!queue->push(to.session, payload, split, std::move(charge))) {
    forwarding_.add(forwarding_.handoff_dropped);
    return;
  }
  to_ring_[to.worker] = true;
  const auto handed = std::find_if(sender.handed.begin(), sender.handed.end(),
                                   [&](const auto& entry) { return entry.first == to.worker; });
  if (handed != sender.handed.end()) {
    handed->second = queue->pushed();
  } else {
    sender.handed.emplace_back(to.worker, queue->pushed());
  }
}

void IoWorker::ring_peers() {
  bool fenced = false;
  for (std::size_t peer = 0; peer < to_ring_.size(); ++peer) {
    if (!to_ring_[peer]) continue;
    to_ring_[peer] = false;
    // The frames pushed before it are seen by a peer that looks after answering its bell.
    if (!std::exchange(fenced, true)) std::atomic_thread_fence(std::memory_order_seq_cst);
    peers_[peer]->wake();
  }
}

void IoWorker::deliver(std::uint64_t to, std::span<const std::uint8_t> payload, bool split) {
  const auto found = by_key_.find(to);
  // The receiver ended after the sender's copy of the table was made: a loss between
  // threads like a full queue, and counted with those.
  if (found == by_key_.end()) {
    forwarding_.add(forwarding_.handoff_dropped);
    return;
  }
  const auto [link, session] = found->second;
  // What the switch thread queued for the receiver goes first: the sender's frames that
  // went that way were queued before this one was switched.
  while (auto queued = link->outbound.try_pop()) {
    if (!session->send_datagram(*queued)) ++counters_->sends_refused;
  }
  std::size_t frame_length = payload.size();
  if (!split) {
    --frame_length;  // the kind byte
    if (!session->send_datagram(payload)) {
      forwarding_.add(forwarding_.sends_refused);
      return;
    }
  } else {
    auto outgoing = OutgoingFrame::make(payload);
    // Joined from at most as many chunks as it is cut into again.
    if (!outgoing) return;
    for (const auto& datagram : outgoing->datagrams_for(*link->frame_ids)) {
      if (!session->send_datagram(datagram)) {
        // The rest of the frame would be of no use to the receiver.
        forwarding_.add(forwarding_.sends_refused);
        return;
      }
    }
  }
  forwarding_.add(forwarding_.frames_forwarded);
  forwarding_.add(forwarding_.bytes_forwarded, frame_length);
  forwarding_.add(link->frames_out);
  if (delivered_.empty() || delivered_.back() != session) delivered_.push_back(session);
}

void IoWorker::flush_delivered() {
  for (webtransport::ServerSession* session : delivered_) session->flush();
  delivered_.clear();
}

void IoWorker::serve() {
  bell_.answer();
  // Pairs with the fence of a peer that pushed frames and then rang (FrameHandOff::push).
  std::atomic_thread_fence(std::memory_order_seq_cst);
  bool more = false;
  for (auto& slot : inbox_) {
    HandQueue* queue = slot.load(std::memory_order_acquire);
    if (queue == nullptr) continue;
    // At most a queue's worth a turn, so that a busy peer cannot keep this loop to itself.
    queue->take(SessionLink::kQueueCapacity, [this](const HandQueue::Frame& frame) {
      deliver(frame.to, frame.payload, frame.split);
    });
    if (queue->sender_asked_to_be_told()) {
      peers_[static_cast<std::size_t>(&slot - inbox_.data())]->resume_after_delivery();
    }
    if (!queue->empty()) more = true;
  }
  for (const auto& [link, session] : sessions_) {
    if (!link->has_work.exchange(false)) continue;
    while (auto datagram = link->outbound.try_pop()) {
      if (!session->send_datagram(*datagram)) ++counters_->sends_refused;
    }
    if (link->close_requested.load()) {
      session->close(link->close_code, link->close_reason);
      link->switch_progress.notify_all();
      deliveries_.notify_all();
    }
  }
  flush_delivered();
  if (more) wake();
}

}  // namespace orvane::relay
