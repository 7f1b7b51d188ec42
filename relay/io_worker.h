#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "relay/session_link.h"
#include "relay/spsc_queue.h"
#include "webtransport/server.h"

namespace orvane::relay {

class SwitchSide;

// A thread of its own with a WebTransport endpoint on the shared port: it runs the QUIC
// connections of the sessions the kernel sends to its socket and passes their datagrams
// to and from the switch thread through each session's link. No other thread touches its
// connections.
class IoWorker : public std::enable_shared_from_this<IoWorker> {
 public:
  IoWorker(std::shared_ptr<SwitchSide> switch_side, std::shared_ptr<ThreadCounters> counters);
  IoWorker(const IoWorker&) = delete;
  IoWorker& operator=(const IoWorker&) = delete;
  ~IoWorker();

  webtransport::Result<void> open(webtransport::ServerConfig config);
  asio::ip::udp::endpoint local_endpoint() const;
  // As the system granted them; before start().
  int receive_buffer_bytes() const { return endpoint_->receive_buffer_bytes(); }
  int send_buffer_bytes() const { return endpoint_->send_buffer_bytes(); }
  void start();
  // Closes every connection, lets the thread finish and waits for it. From another thread.
  void stop();

  // From any thread.
  void wake();
  void receive_handed_over(webtransport::Bytes packet, asio::ip::udp::endpoint from);
  // Whether the link's session acknowledges a probe within timeout; on_answer runs on this
  // worker's thread.
  void probe(std::shared_ptr<SessionLink> link, std::chrono::steady_clock::duration timeout,
             std::function<void(bool)> on_answer);
  // Waits for the worker's thread to read them.
  webtransport::ServerStats stats();

 private:
  asio::awaitable<void> accept_sessions();
  asio::awaitable<void> pump(webtransport::ServerSession session,
                             std::shared_ptr<SessionLink> link);
  // Sends what the switch queued and carries out the closes it asked for.
  void serve_switch();

  std::shared_ptr<SwitchSide> switch_side_;
  std::shared_ptr<ThreadCounters> counters_;
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::optional<webtransport::ServerEndpoint> endpoint_;
  Doorbell bell_;
  std::map<SessionLink*, webtransport::ServerSession*> sessions_;
  std::thread thread_;
};

}  // namespace orvane::relay
