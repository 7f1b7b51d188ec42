#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "webtransport/udp/send_batching.h"

namespace orvane::webtransport {

// Writes the UDP packets of one socket. Packets written while the writer is held
// leave together when the last hold is released, in as few system calls as the
// kernel allows: one sendmmsg for the lot, and with UDP segmentation offload
// (checked at run time) runs of equal-sized packets to one peer as one message.
// Outside a hold each packet leaves at once. A packet the kernel refuses (a full
// buffer, an ICMP error) is lost, as on any network: QUIC recovers it.
class PacketWriter {
 public:
  struct Stats {
    std::uint64_t packets = 0;
    std::uint64_t system_calls = 0;
  };

  // The socket stays its owner's; it must be non-blocking and outlive the writer.
  PacketWriter(int socket, SendBatching batching);
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;
  ~PacketWriter();

  // `to` empty: the socket is connected.
  void write(std::span<const std::uint8_t> packet, std::span<const std::byte> to = {});
  void hold() { ++holds_; }
  void release();

  bool segments() const { return segmentation_; }
  const Stats& stats() const { return stats_; }

 private:
  struct Held {
    std::size_t offset;
    std::size_t length;
    sockaddr_storage to;
    socklen_t to_length;
  };

  void send_held();
  // Sends held packets [first, first + count) as one message, segmented when count > 1.
  std::size_t next_run(std::size_t first) const;
  void send_one_by_one(std::size_t first, std::size_t count);
  bool send_single(const Held& packet);

  int socket_;
  SendBatching batching_;
  bool segmentation_ = false;
  int holds_ = 0;
  std::vector<std::uint8_t> data_;
  std::vector<Held> held_;
  Stats stats_;
};

}  // namespace orvane::webtransport
