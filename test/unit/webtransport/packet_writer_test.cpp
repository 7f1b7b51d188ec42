// The packet writer on real loopback sockets: what is held leaves in one system call where the
// kernel allows, and every way of sending keeps each packet whole, separate and in order.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "webtransport/deno_process.h"
#include "webtransport/loopback_socket.h"
#include "webtransport/udp/packet_writer.h"

namespace orvane::webtransport {
namespace {

using test::address_of;
using test::bound_loopback_socket;
using test::UniqueFd;
using Packet = std::vector<std::uint8_t>;

std::span<const std::byte> as_bytes(const sockaddr_in& address) {
  return {reinterpret_cast<const std::byte*>(&address), sizeof address};
}

// Reads until `count` packets have come or nothing more comes for a second.
std::vector<Packet> receive(const UniqueFd& fd, std::size_t count) {
  std::vector<Packet> packets;
  Packet buffer(65536);
  while (packets.size() < count) {
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) break;
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n >= 0) packets.emplace_back(buffer.begin(), buffer.begin() + n);
  }
  return packets;
}

Packet packet(std::size_t size, std::size_t number) {
  Packet bytes(size, static_cast<std::uint8_t>(number));
  bytes[0] = static_cast<std::uint8_t>(number >> 8);
  return bytes;
}

struct Case {
  std::string name;
  SendBatching batching;
  std::vector<std::size_t> sizes;
  bool connected;
  // System calls for the whole hold, when the kernel segments and when it does not.
  std::size_t calls_segmenting;
  std::size_t calls_otherwise;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

std::vector<std::size_t> sizes(std::size_t count, std::size_t size, std::size_t last) {
  std::vector<std::size_t> all(count, size);
  all.push_back(last);
  return all;
}

class PacketWriterCase : public ::testing::TestWithParam<Case> {};

TEST_P(PacketWriterCase, SendsEveryHeldPacketWholeAndInOrder) {
  const Case& c = GetParam();
  const UniqueFd receiver = bound_loopback_socket();
  const UniqueFd sender = bound_loopback_socket();
  const sockaddr_in to = address_of(receiver);
  if (c.connected) {
    ASSERT_EQ(::connect(sender.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  }

  PacketWriter writer(sender.get(), c.batching);
  std::vector<Packet> sent;
  writer.hold();
  for (std::size_t i = 0; i < c.sizes.size(); ++i) {
    sent.push_back(packet(c.sizes[i], i));
    writer.write(sent.back(), c.connected ? std::span<const std::byte>() : as_bytes(to));
  }
  // One per call sends at once; beyond 64 packets a hold sends what it has.
  if (c.batching != SendBatching::OnePerCall && c.sizes.size() <= 64) {
    EXPECT_EQ(writer.stats().system_calls, 0u) << "nothing leaves while held";
  }
  writer.release();

  EXPECT_EQ(receive(receiver, sent.size()), sent);
  EXPECT_EQ(writer.stats().packets, sent.size());
  EXPECT_EQ(writer.stats().system_calls,
            writer.segments() ? c.calls_segmenting : c.calls_otherwise);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacketWriterCase,
    ::testing::Values(
        // Equal packets and a shorter last one: one segmented message.
        Case{"EqualRunSegmented", SendBatching::Automatic, sizes(20, 1200, 300), true, 1, 1},
        Case{"EqualRunToAnAddress", SendBatching::Automatic, sizes(20, 1200, 300), false, 1, 1},
        // Sizes that break runs (a larger one, then shorter ones) still leave in one call.
        Case{"MixedSizes",
             SendBatching::Automatic,
             {1200, 1200, 1300, 80, 80, 1200, 40},
             true,
             1,
             1},
        // More than a segmented message holds (64 segments) and more than is held (64 packets).
        Case{"LongerThanAHold", SendBatching::Automatic, sizes(149, 1200, 1200), true, 3, 3},
        Case{"MultipleMessagesOnly", SendBatching::MultipleMessages, sizes(20, 1200, 300), true, 1,
             1},
        Case{"OnePerCall", SendBatching::OnePerCall, sizes(20, 1200, 300), false, 21, 21}),
    [](const auto& info) { return info.param.name; });

TEST(PacketWriter, SendsAtOnceWhenNotHeldAndKeepsRunsToOnePeerEach) {
  const UniqueFd first = bound_loopback_socket();
  const UniqueFd second = bound_loopback_socket();
  const UniqueFd sender = bound_loopback_socket();
  PacketWriter writer(sender.get(), SendBatching::Automatic);

  const Packet alone = packet(100, 1);
  writer.write(alone, as_bytes(address_of(first)));
  EXPECT_EQ(writer.stats().system_calls, 1u);
  EXPECT_EQ(receive(first, 1), std::vector<Packet>{alone});

  // Interleaved peers: each gets its own packets, in order, and nothing of the other's.
  std::vector<Packet> to_first;
  std::vector<Packet> to_second;
  writer.hold();
  for (std::size_t i = 0; i < 12; ++i) {
    auto& list = (i / 3) % 2 == 0 ? to_first : to_second;
    list.push_back(packet(1000, i));
    writer.write(list.back(), as_bytes(address_of(&list == &to_first ? first : second)));
  }
  writer.release();
  EXPECT_EQ(receive(first, to_first.size()), to_first);
  EXPECT_EQ(receive(second, to_second.size()), to_second);
}

// A socket without UDP checksums cannot segment: the kernel refuses the offload at send time,
// and the writer falls back to single packets for good, losing none.
TEST(PacketWriter, FallsBackWhenTheKernelRefusesSegmentation) {
  const UniqueFd receiver = bound_loopback_socket();
  const UniqueFd sender = bound_loopback_socket();
  const int no_check = 1;
  ASSERT_EQ(::setsockopt(sender.get(), SOL_SOCKET, SO_NO_CHECK, &no_check, sizeof no_check), 0);
  PacketWriter writer(sender.get(), SendBatching::Automatic);
  if (!writer.segments()) GTEST_SKIP() << "this kernel has no UDP segmentation offload";

  std::vector<Packet> sent;
  for (int round = 0; round < 2; ++round) {
    writer.hold();
    for (std::size_t i = 0; i < 10; ++i) {
      sent.push_back(packet(1200, sent.size()));
      writer.write(sent.back(), as_bytes(address_of(receiver)));
    }
    writer.release();
  }
  EXPECT_FALSE(writer.segments());
  EXPECT_EQ(receive(receiver, sent.size()), sent);
}

}  // namespace
}  // namespace orvane::webtransport
