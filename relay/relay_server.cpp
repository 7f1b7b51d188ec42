/*
 * Joins three sides on one thread: the worker pool that delivers sessions, the Relay that decides
 * where frames go, and an optional TAP uplink. Each accepted session gets its own coroutine that
 * feeds its datagrams to the Relay, which sends back through live_, a map from session id to the
 * handle in that coroutine. A session ends through its own task, a takeover or stop(), and each of
 * these uses end_session to drop the map entry. Code that resumes after a wait must therefore look
 * the id up again before acting on it.
 */
#include "relay/relay_server.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "relay/options.h"

namespace orvane::relay {
namespace {

// A busy session yields the loop after this many datagrams, so that it cannot starve the others.
constexpr int kDatagramsPerTurn = 64;

constexpr std::uint32_t kCloseCode = 0;
// The session's task failed; the client may reconnect.
constexpr std::uint32_t kFaultCloseCode = 1;

// Completion handler for the spawned tasks: an exception that escapes one comes out of the thread
// running the executor instead of vanishing.
void rethrow_failure(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
}

// The pointer must not be null, since rethrowing a null one is undefined; the callers pass only
// exceptions they have just caught.
std::string fault_text(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

}  // namespace

RelayServer::RelayServer(std::unique_ptr<WorkerPool> workers, AddressPool pool,
                         RelayServerOptions options, spdlog::logger& log, OutputChannel& lines)
    : workers_(std::move(workers)),
      options_(options),
      log_(log),
      lines_(lines),
      relay_(std::move(pool),
             RelayTransport{.send = [this](SessionId to, std::span<const std::uint8_t> payload)
                                -> webtransport::Result<void> {
                              // Looked up by id at each send, so a session that has ended yields
                              // an error and not a dangling pointer.
                              const auto found = live_.find(to);
                              if (found == live_.end()) return webtransport::Error{"session ended"};
                              return found->second->send_datagram(payload);
                            },
                            .probe_holder =
                                [this](SessionId holder, SessionId newcomer) {
                                  // Spawned because this callback cannot wait for the probe.
                                  // executor_ is already set by then, as accept_sessions stores it
                                  // before it takes the first session.
                                  asio::co_spawn(executor_, settle_takeover(holder, newcomer),
                                                 rethrow_failure);
                                }},
             options.limits, log, workers_->memory_budget()) {
  relay_.on_bindings_changed([this] { publish_bindings(); });
}

void RelayServer::publish_bindings() {
  auto table = std::make_shared<ForwardingTable>();
  for (const auto& [mac, id] : relay_.bindings()) {
    const auto found = live_.find(id);
    // end_session removes a session from live_ before the relay closes it, so a binding found in
    // that interval gets no port.
    if (found == live_.end()) continue;
    const ForwardingPort& port = found->second->port();
    table->ports.emplace(mac, port);
    table->registered.emplace(port.session, mac);
  }
  workers_->publish(std::move(table));
}

RelayCounters RelayServer::counters() const {
  RelayCounters counters = relay_.counters();
  counters.session_failures = session_failures_;
  const ThreadCounters& threads = workers_->counters();
  counters.handed_over = threads.handed_over.load();
  counters.placed = threads.placed.load();
  counters.steered = workers_->steered();
  for (const std::size_t n : workers_->connections_per_thread()) {
    counters.connections_per_thread.push_back(n);
  }
  const WorkerPool::Forwarded forwarded = workers_->forwarded();
  // A frame is counted either by the relay or by the worker that switched it, so the totals are
  // sums: 10 received here and 90 by the workers report 100.
  counters.frames_received += forwarded.frames_received;
  counters.frames_forwarded += forwarded.frames_forwarded;
  counters.bytes_forwarded += forwarded.bytes_forwarded;
  counters.reassembly_refused += forwarded.reassembly_refused;
  counters.sends_refused += forwarded.sends_refused;
  counters.thread_dropped = threads.sends_refused.load() + forwarded.handoff_dropped;
  return counters;
}

asio::awaitable<void> RelayServer::accept_sessions() {
  accepting_ = true;
  const auto executor = co_await asio::this_coro::executor;
  executor_ = executor;
  while (!stopping_) {
    auto accepted = co_await workers_->accept();
    if (!accepted) {
      // stop() sets stopping_ before it closes the workers, so a failure seen after that is the
      // normal way out and is not logged.
      if (!stopping_) log_.error("accepting sessions failed: {}", accepted.error().text());
      break;
    }
    asio::co_spawn(executor, serve(std::move(accepted).value()), rethrow_failure);
  }
  accepting_ = false;
}

asio::awaitable<void> RelayServer::serve(RemoteSession session) {
  const std::string peer = endpoint_text(session.peer());
  const SessionId id = relay_.open_session(peer, session.peer().address().to_string(), Clock::now(),
                                           session.frame_ids());
  // Points at this coroutine's own parameter, so the entry must be gone before the coroutine
  // returns; the check at the end sees to that.
  live_[id] = &session;
  ++serving_;
  log_.info("session {}: accepted from {} at {}", id, peer, session.path());

  std::string reason;
  std::exception_ptr fault;
  try {
    reason = co_await serve_datagrams(session, id);
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    // Whatever the fault left behind belongs to this session alone, which ends now.
    reason = "fault in the session's task: " + fault_text(fault);
    ++session_failures_;
    log_.error("session {}: {}", id, reason);
    if (live_.contains(id)) session.close(kFaultCloseCode, "relay fault");
  }
  // After a takeover or stop() the id is already gone, and ending it again would write a second
  // summary line.
  if (live_.contains(id)) end_session(id, reason);
  --serving_;
}

// Decides whether the newcomer gets the holder's MAC: a holder that does not answer the probe in
// time is closed and ended first. One that has already gone needs no closing, and the relay is
// told in either case.
asio::awaitable<void> RelayServer::settle_takeover(SessionId holder, SessionId newcomer) {
  bool answered = false;
  if (const auto found = live_.find(holder); found != live_.end()) {
    answered = co_await found->second->answers_within(options_.limits.probe_timeout);
  }
  try {
    // Checked again because the holder may have ended while the probe was waiting.
    if (!answered && live_.contains(holder)) {
      log_.info("session {}: no answer within {} ms; session {} takes its MAC over", holder,
                std::chrono::duration_cast<std::chrono::milliseconds>(options_.limits.probe_timeout)
                    .count(),
                newcomer);
      // Closed before end_session, which erases the entry the handle is reached through. The close
      // also wakes the holder's own task, which finds its id gone and leaves quietly.
      live_.at(holder)->close(kCloseCode, "taken over by a new session of this machine");
      end_session(holder, "taken over by session " + std::to_string(newcomer));
    }
    relay_.takeover_settled(newcomer);
  } catch (...) {
    const std::string reason =
        "fault in the session's task: " + fault_text(std::current_exception());
    ++session_failures_;
    log_.error("session {}: {}", newcomer, reason);
    if (const auto found = live_.find(newcomer); found != live_.end()) {
      found->second->close(kFaultCloseCode, "relay fault");
      end_session(newcomer, reason);
    }
  }
}

asio::awaitable<std::string> RelayServer::serve_datagrams(RemoteSession& session, SessionId id) {
  const auto executor = co_await asio::this_coro::executor;
  auto idle_deadline = std::chrono::steady_clock::now() + options_.idle_timeout;
  std::string reason;
  while (reason.empty()) {
    co_await session.wait_readable(idle_deadline);
    if (!live_.contains(id)) break;  // stop() has ended it
    for (int taken = 0; taken < kDatagramsPerTurn && reason.empty(); ++taken) {
      auto received = session.try_receive_datagram();
      // Nothing is queued for now; an ended session gives an error instead, and only after its
      // remaining datagrams have been taken.
      if (!received) break;
      if (!received->ok()) {
        reason = received->error().text();
        break;
      }
      const auto now = Clock::now();
      idle_deadline = now + options_.idle_timeout;
      relay_.handle_datagram(id, received->value(), now);
    }
    if (!reason.empty()) break;
    // Must follow handle_datagram for the whole batch: it lets the worker switch frames itself
    // again, and reporting sooner would let those overtake datagrams still being handled here.
    session.caught_up();
    // Frames its worker switched without this thread count as hearing from it too.
    idle_deadline = std::max(idle_deadline, session.last_switched() + options_.idle_timeout);
    // With a 30 s timeout and a last datagram here at 10 s, the wait ends at 40 s; if the worker
    // switched a frame at 25 s, the deadline moves to 55 s and the session stays.
    if (std::chrono::steady_clock::now() >= idle_deadline) {
      reason = "idle timeout";
      session.close(kCloseCode, reason);
      break;
    }
    co_await asio::post(executor, asio::use_awaitable);
  }
  co_return reason;
}

asio::awaitable<void> RelayServer::serve_uplink(TapPort& tap) {
  uplink_ = &tap;
  relay_.attach_uplink([&tap](std::span<const std::uint8_t> frame) { return tap.write(frame); });
  log_.info("switching frames to and from TAP device {}", tap.name());
  ++serving_;
  // Suspends here for as long as the device is read. uplink_ is set beforehand so that stop() can
  // close the port, and finished() stays false until this returns.
  co_await tap.read_frames(
      [this](std::span<const std::uint8_t> frame) { relay_.handle_uplink_frame(frame); }, log_);
  --serving_;
}

void RelayServer::end_session(SessionId id, std::string_view reason) {
  std::uint64_t switched_in = 0;
  std::uint64_t switched_out = 0;
  // The workers' counts are read before the erase, while the handle can still be found, and are
  // added to the relay's own in the summary.
  if (const auto found = live_.find(id); found != live_.end()) {
    switched_in = found->second->switched_in();
    switched_out = found->second->switched_out();
    live_.erase(found);
  }
  auto summary = relay_.close_session(id, std::chrono::steady_clock::now());
  summary.frames_in += switched_in;
  summary.frames_out += switched_out;
  log_.info("session {}: ended: {}", id, reason);
  lines_.write_line(summary_line(summary, reason));
}

void RelayServer::stop() {
  if (stopping_) return;
  stopping_ = true;
  // The ids are copied because end_session erases from live_, which would invalidate a loop over
  // it. Sorting puts the summary lines in order of acceptance.
  std::vector<SessionId> ids;
  ids.reserve(live_.size());
  for (const auto& [id, session] : live_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const SessionId id : ids) {
    live_.at(id)->close(kCloseCode, "relay shutting down");
    end_session(id, "relay stopped");
  }
  if (uplink_) uplink_->close();
  workers_->close();
}

}  // namespace orvane::relay
