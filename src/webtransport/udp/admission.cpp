/*
 * Keeps the connection and handshake counts under one lock and decides on new connections from
 * them. A successful admit() raises all three counts together; end_handshake() lowers two of them
 * and end_connection() the third, so an admitted connection needs both calls.
 */
#include "webtransport/udp/admission.h"

namespace orvane::webtransport {

Admission::Decision Admission::admit(const asio::ip::address& source, bool address_proven,
                                     const Limits& limits) {
  const std::lock_guard lock(mutex_);
  const auto per_source = handshakes_per_source_.find(source);
  if (per_source != handshakes_per_source_.end() &&
      per_source->second >= limits.max_handshakes_per_source) {
    return Decision::SourceFull;
  }
  // Past the threshold only clients that prove their address by answering a Retry
  // get a connection, so a flood cannot take the places of the others.
  if (!address_proven && handshakes_ >= limits.retry_threshold) return Decision::NeedsRetry;
  // Comes after the Retry test, so an unproven client past that threshold gets NeedsRetry even
  // when all places are taken.
  if (connections_ >= limits.max_connections) return Decision::Full;
  ++connections_;
  ++handshakes_;
  ++handshakes_per_source_[source];
  return Decision::Admit;
}

void Admission::cancel(const asio::ip::address& source) {
  // Each call locks for itself, since the mutex is not recursive.
  end_handshake(source);
  end_connection();
}

void Admission::end_handshake(const asio::ip::address& source) {
  const std::lock_guard lock(mutex_);
  const auto count = handshakes_per_source_.find(source);
  if (count == handshakes_per_source_.end()) return;
  // Entries at zero go, so the map holds only sources with open handshakes.
  if (--count->second == 0) handshakes_per_source_.erase(count);
  --handshakes_;
}

void Admission::end_connection() {
  const std::lock_guard lock(mutex_);
  --connections_;
}

std::size_t Admission::connections() const {
  const std::lock_guard lock(mutex_);
  return connections_;
}

std::size_t Admission::handshakes() const {
  const std::lock_guard lock(mutex_);
  return handshakes_;
}

}  // namespace orvane::webtransport
