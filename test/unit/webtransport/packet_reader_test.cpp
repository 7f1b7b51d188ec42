// The packet reader on real loopback sockets: a batch that holds packets of several peers,
// some sent one by one and some as runs the kernel may keep together, gives every packet
// whole, with the address it came from, in each peer's order.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "webtransport/deno_process.h"
#include "webtransport/loopback_socket.h"
#include "webtransport/udp/packet_reader.h"
#include "webtransport/udp/packet_writer.h"

namespace orvane::webtransport {
namespace {

using test::address_of;
using test::bound_loopback_socket;
using test::UniqueFd;
using Packet = std::vector<std::uint8_t>;

// Each packet (of at least 2 bytes) names its sender and its place among that sender's packets.
Packet packet(std::size_t size, std::uint8_t sender, std::size_t number) {
  Packet bytes(size, static_cast<std::uint8_t>(number * 7 + sender));
  bytes[0] = sender;
  bytes[1] = static_cast<std::uint8_t>(number);
  return bytes;
}

struct Received {
  std::map<std::uint16_t, std::vector<Packet>> by_port;  // by the sender's port
  std::size_t packets = 0;
  std::size_t most_in_one_read = 0;
};

// Reads until `count` packets have come or nothing more comes for a second.
Received read_all(PacketReader& reader, int fd, std::size_t count) {
  Received received;
  while (received.packets < count) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 1000) <= 0) break;
    std::size_t in_this_read = 0;
    const std::error_code ec = reader.read([&](const PacketReader::Packet& packet) {
      EXPECT_EQ(packet.from_length, sizeof(sockaddr_in));
      sockaddr_in from{};
      std::memcpy(&from, packet.from, sizeof from);
      received.by_port[ntohs(from.sin_port)].emplace_back(packet.bytes.begin(), packet.bytes.end());
      ++received.packets;
      ++in_this_read;
    });
    if (ec) {
      EXPECT_EQ(ec, std::errc::resource_unavailable_try_again);
    }
    received.most_in_one_read = std::max(received.most_in_one_read, in_this_read);
  }
  return received;
}

TEST(PacketReader, GivesEveryPacketOfABatchWholeWithItsSenderAndInEachSendersOrder) {
  const UniqueFd receiver = bound_loopback_socket();
  const sockaddr_in to = address_of(receiver);
  const std::span<const std::byte> to_bytes(reinterpret_cast<const std::byte*>(&to), sizeof to);
  // One datagram a call: a run the kernel kept together still comes out as its packets.
  PacketReader reader(receiver.get(), 1);

  // Three peers: runs of equal packets with a shorter last (sent as one segmented message
  // where the kernel can), single packets of mixed sizes, and runs broken by a larger packet.
  const std::vector<std::vector<std::size_t>> sizes = {
      {1200, 1200, 1200, 1200, 1200, 1200, 1200, 300, 1200, 1200, 1200},
      {80, 1452, 20, 700, 2, 1452},
      {900, 900, 1300, 900, 900, 900, 40}};
  std::vector<UniqueFd> senders;
  std::map<std::uint16_t, std::vector<Packet>> sent;
  std::size_t total = 0;
  for (std::size_t s = 0; s < sizes.size(); ++s) senders.push_back(bound_loopback_socket());
  for (int round = 0; round < 3; ++round) {
    for (std::size_t s = 0; s < sizes.size(); ++s) {
      PacketWriter writer(senders[s].get(),
                          s == 1 ? SendBatching::OnePerCall : SendBatching::Automatic);
      auto& list = sent[ntohs(address_of(senders[s]).sin_port)];
      writer.hold();
      for (const std::size_t size : sizes[s]) {
        list.push_back(packet(size, static_cast<std::uint8_t>(s), list.size()));
        writer.write(list.back(), to_bytes);
        ++total;
      }
      writer.release();
    }
  }

  const Received received = read_all(reader, receiver.get(), total);
  EXPECT_EQ(received.packets, total);
  EXPECT_EQ(received.by_port, sent);
  const PacketWriter probe(senders[0].get(), SendBatching::Automatic);
  if (reader.coalesces() && probe.segments()) {
    EXPECT_GT(received.most_in_one_read, 1u) << "a run kept together is cut into its packets";
  }
}

TEST(PacketReader, TakesManyDatagramsAPieceAndAnswersWouldBlockWhenNothingWaits) {
  const UniqueFd receiver = bound_loopback_socket();
  const UniqueFd sender = bound_loopback_socket();
  const sockaddr_in to = address_of(receiver);
  PacketReader reader(receiver.get(), 8);
  EXPECT_EQ(reader.read([](const PacketReader::Packet&) { FAIL() << "nothing was sent"; }),
            std::errc::resource_unavailable_try_again);

  std::vector<Packet> sent;
  for (std::size_t i = 0; i < 20; ++i) {
    sent.push_back(packet(100 + i, 0, i));
    ASSERT_EQ(::sendto(sender.get(), sent.back().data(), sent.back().size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sent.back().size()));
  }
  const Received received = read_all(reader, receiver.get(), sent.size());
  ASSERT_EQ(received.by_port.size(), 1u);
  EXPECT_EQ(received.by_port.begin()->second, sent);
  EXPECT_EQ(received.most_in_one_read, 8u);
}

// A read that took a whole batch may have left datagrams behind; one that took less left
// none, and so needs no read after it before the socket signals more.
TEST(PacketReader, SaysWhenAReadLeftNothingWaiting) {
  const UniqueFd receiver = bound_loopback_socket();
  const UniqueFd sender = bound_loopback_socket();
  const sockaddr_in to = address_of(receiver);
  PacketReader reader(receiver.get(), 8);
  const Packet datagram = packet(100, 0, 0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(::sendto(sender.get(), datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }
  pollfd ready{receiver.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 1000), 1);
  std::vector<std::pair<std::size_t, bool>> reads;
  while (reads.size() < 4) {
    std::size_t taken = 0;
    const std::error_code ec = reader.read([&](const PacketReader::Packet&) { ++taken; });
    reads.emplace_back(taken, reader.drained());
    if (ec) break;
  }
  const std::vector<std::pair<std::size_t, bool>> expected = {
      {8, false}, {8, false}, {4, true}, {0, true}};
  EXPECT_EQ(reads, expected);
}

// What a reader that fell behind lost is known: every packet sent was either read or counted.
TEST(PacketReader, CountsThePacketsTheKernelDroppedUnread) {
  const UniqueFd receiver = bound_loopback_socket();
  const UniqueFd sender = bound_loopback_socket();
  const int small = 4096;
  ASSERT_EQ(::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const sockaddr_in to = address_of(receiver);
  PacketReader reader(receiver.get(), 8);
  EXPECT_EQ(reader.dropped_unread(), 0u);  // the system tells, and nothing was dropped yet

  constexpr std::size_t kSent = 200;
  const Packet datagram = packet(1000, 0, 0);
  for (std::size_t i = 0; i < kSent; ++i) {
    ASSERT_EQ(::sendto(sender.get(), datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }
  std::size_t read = 0;
  while (!reader.read([&](const PacketReader::Packet&) { ++read; })) {
  }
  EXPECT_GT(read, 0u);
  EXPECT_LT(read, kSent);
  EXPECT_EQ(read + reader.dropped_unread().value_or(0), kSent);
}

}  // namespace
}  // namespace orvane::webtransport
