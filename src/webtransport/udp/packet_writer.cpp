/*
 * Sends UDP packets either at once or, while a hold is active, from a queue that goes out in few
 * system calls. Queued bytes lie back to back in data_, and held_ records each packet's place and
 * address. send_held() lets next_run() find packets that can go as one segmented message, passes
 * the messages to sendmmsg and falls back to single packets when a segmented one fails. Failures
 * are not reported to the caller: a packet that cannot be sent is lost, as UDP allows.
 */
#include "webtransport/udp/packet_writer.h"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace orvane::webtransport {
namespace {

// Held packets beyond this leave at once, so that a hold never grows memory much.
constexpr std::size_t kMaxHeld = 64;
// No fewer than kMaxHeld, so one batch covers a full queue even when no packets merge.
constexpr std::size_t kMaxMessages = 64;
// The kernel's UDP_MAX_SEGMENTS, and room below the 64 KiB of one IP datagram.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;
constexpr std::size_t kTypicalPacket = 1500;

// Reading the option succeeds only where the kernel knows it; its value does not matter.
bool kernel_segments(int socket) {
  int size = 0;
  socklen_t length = sizeof size;
  return getsockopt(socket, IPPROTO_UDP, UDP_SEGMENT, &size, &length) == 0;
}

bool buffer_full(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS;
}

}  // namespace

PacketWriter::PacketWriter(int socket, SendBatching batching)
    : socket_(socket),
      batching_(batching),
      segmentation_(batching == SendBatching::Automatic && kernel_segments(socket)) {
  data_.reserve(kMaxHeld * kTypicalPacket);
  held_.reserve(kMaxHeld);
}

PacketWriter::~PacketWriter() = default;

void PacketWriter::write(std::span<const std::uint8_t> packet, std::span<const std::byte> to) {
  ++stats_.packets;
  Held entry{.offset = data_.size(), .length = packet.size(), .to = {}, .to_length = 0};
  if (!to.empty()) {
    entry.to_length = static_cast<socklen_t>(std::min(to.size(), sizeof entry.to));
    std::memcpy(&entry.to, to.data(), entry.to_length);
  }
  if (holds_ == 0 || batching_ == SendBatching::OnePerCall) {
    // Straight from the caller's buffer: nothing is held.
    const auto* name =
        entry.to_length != 0 ? reinterpret_cast<const sockaddr*>(&entry.to) : nullptr;
    for (;;) {
      ++stats_.system_calls;
      if (::sendto(socket_, packet.data(), packet.size(), 0, name, entry.to_length) >= 0 ||
          errno != EINTR) {
        return;
      }
    }
  }
  data_.insert(data_.end(), packet.begin(), packet.end());
  held_.push_back(entry);
  if (held_.size() >= kMaxHeld) send_held();
}

void PacketWriter::release() {
  // Holds nest: with holds_ at 2 the first release sends nothing and the second sends the queue. A
  // release without a hold does nothing.
  if (holds_ > 0 && --holds_ == 0) send_held();
}

std::size_t PacketWriter::next_run(std::size_t first) const {
  if (!segmentation_) return 1;
  const Held& head = held_[first];
  std::size_t total = head.length;
  std::size_t end = first + 1;
  while (end < held_.size() && end - first < kMaxSegments) {
    const Held& next = held_[end];
    // Every segment but the last has the first one's size.
    if (next.length > head.length || total + next.length > kMaxSegmentedBytes ||
        next.to_length != head.to_length || std::memcmp(&next.to, &head.to, head.to_length) != 0) {
      break;
    }
    total += next.length;
    ++end;
    if (next.length < head.length) break;
  }
  return end - first;
}

bool PacketWriter::send_single(const Held& packet) {
  for (;;) {
    ++stats_.system_calls;
    const ssize_t sent =
        ::sendto(socket_, data_.data() + packet.offset, packet.length, 0,
                 packet.to_length != 0 ? reinterpret_cast<const sockaddr*>(&packet.to) : nullptr,
                 packet.to_length);
    if (sent >= 0) return true;
    // False only for a full buffer, which would likely refuse the following packets too; any other
    // error loses just this one.
    if (errno != EINTR) return !buffer_full(errno);
  }
}

void PacketWriter::send_one_by_one(std::size_t first, std::size_t count) {
  for (std::size_t i = first; i < first + count; ++i) {
    if (!send_single(held_[i])) return;
  }
}

void PacketWriter::send_held() {
  struct Run {
    std::size_t first;
    std::size_t count;
  };
  using Control = std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>;
  std::array<mmsghdr, kMaxMessages> messages;
  std::array<iovec, kMaxMessages> vectors;
  alignas(cmsghdr) std::array<Control, kMaxMessages> controls;
  std::array<Run, kMaxMessages> runs;

  std::size_t first = 0;
  while (first < held_.size()) {
    std::size_t count = 0;
    std::size_t at = first;
    for (; count < kMaxMessages && at < held_.size(); ++count) {
      const std::size_t run = next_run(at);
      const Held& head = held_[at];
      const Held& last = held_[at + run - 1];
      // The run's packets are adjacent in data_, so one vector spans them all.
      vectors[count] = {data_.data() + head.offset, last.offset + last.length - head.offset};
      mmsghdr& message = messages[count];
      message = {};
      message.msg_hdr.msg_iov = &vectors[count];
      message.msg_hdr.msg_iovlen = 1;
      if (head.to_length != 0) {
        message.msg_hdr.msg_name = const_cast<sockaddr_storage*>(&head.to);
        message.msg_hdr.msg_namelen = head.to_length;
      }
      if (run > 1) {
        message.msg_hdr.msg_control = controls[count].data();
        message.msg_hdr.msg_controllen = controls[count].size();
        cmsghdr* control = CMSG_FIRSTHDR(&message.msg_hdr);
        control->cmsg_level = IPPROTO_UDP;
        control->cmsg_type = UDP_SEGMENT;
        control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // Fits in 16 bits: a run of more than one packet totals at most 65000 bytes.
        const auto segment = static_cast<std::uint16_t>(head.length);
        std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
      }
      runs[count] = {at, run};
      at += run;
    }
    std::size_t sent = 0;
    while (sent < count) {
      ++stats_.system_calls;
      // sendmmsg reports an error only if the first message fails; after a partial send the next
      // call starts at the failed one and returns its error.
      const int n = ::sendmmsg(socket_, messages.data() + sent, count - sent, 0);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      const int error = errno;
      if (error == EINTR) continue;
      if (buffer_full(error)) {
        at = held_.size();  // the rest is lost with this one
        break;
      }
      // This message alone failed. A segmented one goes again packet by packet, and
      // an offload that the path refuses is not tried again.
      const Run failed = runs[sent];
      if (failed.count > 1) {
        // Later runs are single packets; messages already built in this batch are still tried as
        // they are.
        if (error == EIO || error == EINVAL) segmentation_ = false;
        send_one_by_one(failed.first, failed.count);
      }
      ++sent;
    }
    first = at;
  }
  // Only now, because the messages point into both vectors. Clearing keeps their capacity for the
  // next hold.
  held_.clear();
  data_.clear();
}

}  // namespace orvane::webtransport
