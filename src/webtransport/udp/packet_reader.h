#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

namespace orvane::webtransport {

// Asks the kernel to keep runs of equal-sized packets from one peer together (UDP receive
// offload); false where it is missing or refused.
bool enable_receive_coalescing(int socket);

// Reads the UDP packets waiting on one socket, many to a system call: recvmmsg, and with
// UDP receive offload (checked at run time) runs of equal-sized packets from one peer that
// the kernel kept together as one message, cut back into the packets they were. Each packet
// comes with the address it came from, in the order the socket received them.
class PacketReader {
 public:
  struct Packet {
    std::span<const std::uint8_t> bytes;
    const sockaddr* from;
    socklen_t from_length;
  };

  // The socket stays its owner's; it must be non-blocking and outlive the reader. Up to
  // `messages` datagrams (each a run of packets with the offload) are taken a call.
  PacketReader(int socket, std::size_t messages);
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;
  ~PacketReader();

  // Calls on_packet(const Packet&) for every packet of one batch; the error when nothing
  // was read (would_block when nothing waits), else none. The bytes are valid during the call.
  template <class OnPacket>
  std::error_code read(OnPacket&& on_packet) {
    const int received = receive();
    drained_ = received < static_cast<int>(messages_.size());
    if (received < 0) return {-received, std::system_category()};
    for (int i = 0; i < received; ++i) {
      const Message& message = messages_[static_cast<std::size_t>(i)];
      std::span<const std::uint8_t> rest = message.bytes;
      while (!rest.empty()) {
        const std::size_t length = std::min(rest.size(), message.segment);
        on_packet(Packet{.bytes = rest.first(length),
                         .from = reinterpret_cast<const sockaddr*>(&message.from),
                         .from_length = message.from_length});
        rest = rest.subspan(length);
      }
    }
    return {};
  }

  bool coalesces() const { return coalescing_; }

  // Packets the kernel has dropped at the socket since it was opened, before they could be
  // read: nearly always for want of room in its receive buffer, when reading fell behind.
  // Nothing where the system does not tell. The kernel's count wraps at 2^32.
  std::optional<std::uint32_t> dropped_unread() const;

  // The last read took fewer datagrams than a call can, or none: nothing was left waiting
  // (the kernel reports an error only once nothing is), so there is no need to read again
  // before the socket signals more. That call would find nothing and cost a system call on
  // every wake-up.
  bool drained() const { return drained_; }

 private:
  struct Message {
    std::span<const std::uint8_t> bytes;
    std::size_t segment = 0;
    sockaddr_storage from{};
    socklen_t from_length = 0;
  };
  using Control = std::array<char, CMSG_SPACE(sizeof(int))>;

  // The number of messages read, or minus the error.
  int receive();

  int socket_;
  bool coalescing_ = false;
  bool drained_ = true;
  std::unique_ptr<std::uint8_t[]> buffer_;
  // One of each a message, made once: the headers point into the others.
  std::vector<Message> messages_;
  std::vector<mmsghdr> headers_;
  std::vector<iovec> vectors_;
  std::vector<Control> controls_;
};

}  // namespace orvane::webtransport
