/*
 * Reads a batch of datagrams into buffers set up once, and leaves for each its bytes, sender and
 * segment size, from which read() cuts the packets. The constructor points the headers at the
 * other arrays, which therefore must not be resized; receive() only resets the fields that the
 * kernel overwrites. The next receive() reuses the same memory, which ends the life of earlier
 * spans.
 */
#include "webtransport/udp/packet_reader.h"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/udp.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace orvane::webtransport {
namespace {

// Room for the largest UDP payload, which is also the most the kernel joins into one message.
constexpr std::size_t kMessageBytes = 65536;

}  // namespace

bool enable_receive_coalescing(int socket) {
  const int on = 1;
  return setsockopt(socket, IPPROTO_UDP, UDP_GRO, &on, sizeof on) == 0;
}

PacketReader::PacketReader(int socket, std::size_t messages)
    : socket_(socket),
      coalescing_(enable_receive_coalescing(socket)),
      // Left untouched until packets arrive: most messages are far shorter than their room.
      buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kMessageBytes *
                                                             (messages == 0 ? 1 : messages))),
      messages_(messages == 0 ? 1 : messages),
      headers_(messages_.size()),
      vectors_(messages_.size()),
      controls_(messages_.size()) {
  for (std::size_t i = 0; i < messages_.size(); ++i) {
    // Message i owns the slice from i * 65536: message 2 starts at byte 131072.
    vectors_[i] = {buffer_.get() + i * kMessageBytes, kMessageBytes};
    msghdr& header = headers_[i].msg_hdr;
    header.msg_name = &messages_[i].from;
    header.msg_iov = &vectors_[i];
    header.msg_iovlen = 1;
    header.msg_control = controls_[i].data();
  }
}

PacketReader::~PacketReader() = default;

int PacketReader::receive() {
  for (std::size_t i = 0; i < headers_.size(); ++i) {
    // The kernel writes back what it used.
    headers_[i].msg_hdr.msg_namelen = sizeof messages_[i].from;
    headers_[i].msg_hdr.msg_controllen = controls_[i].size();
    headers_[i].msg_hdr.msg_flags = 0;
  }
  int received = -1;
  // A signal may interrupt the call before it reads anything, so EINTR starts it again.
  do {
    received = ::recvmmsg(socket_, headers_.data(), static_cast<unsigned>(headers_.size()),
                          MSG_DONTWAIT, nullptr);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return -errno;
  for (std::size_t i = 0; i < static_cast<std::size_t>(received); ++i) {
    Message& message = messages_[i];
    const msghdr& header = headers_[i].msg_hdr;
    message.bytes = {buffer_.get() + i * kMessageBytes, headers_[i].msg_len};
    message.from_length = header.msg_namelen;
    // Without a UDP_GRO control message the datagram is one packet, and this size is never smaller
    // than it.
    message.segment = kMessageBytes;
    for (const cmsghdr* control = CMSG_FIRSTHDR(&header); control != nullptr;
         control = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(control))) {
      if (control->cmsg_level != IPPROTO_UDP || control->cmsg_type != UDP_GRO) continue;
      int segment = 0;
      std::memcpy(&segment, CMSG_DATA(control), sizeof segment);
      // With 3000 bytes and a segment of 1200, read() hands out packets of 1200, 1200 and 600
      // bytes.
      if (segment > 0) message.segment = static_cast<std::size_t>(segment);
    }
  }
  return received;
}

std::optional<std::uint32_t> PacketReader::dropped_unread() const {
  std::array<std::uint32_t, SK_MEMINFO_VARS> meminfo{};
  socklen_t length = sizeof meminfo;
  // The kernel shortens length to what it filled in, so an answer that stops before the drop
  // counter counts as unknown.
  if (::getsockopt(socket_, SOL_SOCKET, SO_MEMINFO, meminfo.data(), &length) != 0 ||
      length <= SK_MEMINFO_DROPS * sizeof(std::uint32_t)) {
    return std::nullopt;
  }
  return meminfo[SK_MEMINFO_DROPS];
}

}  // namespace orvane::webtransport
