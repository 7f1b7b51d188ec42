#pragma once

#include <cstddef>
#include <map>
#include <mutex>

#include <asio/ip/address.hpp>

namespace orvane::webtransport {

// The server's count of its connections and of those still without a session, by source
// address, and the one decision that lets a new one in. Endpoints that share a port share
// one, so that the limits hold for the port and not for each thread's socket; the lock is
// taken only when a connection starts or ends.
class Admission {
 public:
  struct Limits {
    std::size_t max_connections;
    std::size_t max_handshakes_per_source;
    std::size_t retry_threshold;
  };
  enum class Decision { Admit, SourceFull, NeedsRetry, Full };

  // Admitted, the connection is counted at once; cancel() takes it back.
  Decision admit(const asio::ip::address& source, bool address_proven, const Limits& limits);
  void cancel(const asio::ip::address& source);
  // The connection got its session, or ended before it did.
  void end_handshake(const asio::ip::address& source);
  void end_connection();

  std::size_t connections() const;
  std::size_t handshakes() const;

 private:
  mutable std::mutex mutex_;
  std::size_t connections_ = 0;
  std::size_t handshakes_ = 0;
  std::map<asio::ip::address, std::size_t> handshakes_per_source_;
};

}  // namespace orvane::webtransport
