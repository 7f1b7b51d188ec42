#include "relay/frame_hand_off.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace orvane::relay {
namespace {

using webtransport::BudgetCharge;
using webtransport::Bytes;
using webtransport::MemoryBudget;

// A frame that tells by its bytes which one it is: a reused buffer that kept a byte of an
// earlier, longer frame, or that the sender refilled while the receiver read it, shows.
Bytes frame_bytes(std::uint64_t number) {
  Bytes bytes(1 + (number * 37) % 2000);  // lengths above and below a buffer's first room
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(number + i);
  }
  return bytes;
}

TEST(FrameHandOff, KeepsOrderRefusesWhenFullAndReusesTheBuffersItGotBack) {
  FrameHandOff hand_off(4);
  const auto budget = std::make_shared<MemoryBudget>(1 << 20);
  for (std::uint64_t i = 0; i < 4; ++i) {
    BudgetCharge charge(budget);
    ASSERT_TRUE(charge.add(100));
    ASSERT_TRUE(hand_off.push(i, frame_bytes(i), i % 2 == 1, std::move(charge)));
  }
  EXPECT_FALSE(hand_off.push(9, frame_bytes(9), false, BudgetCharge(budget)));
  EXPECT_EQ(budget->used(), 400u) << "a frame waiting is charged; a refused one is not";

  std::uint64_t next = 0;
  const auto check = [&](const FrameHandOff::Frame& frame) {
    EXPECT_EQ(frame.to, next);
    EXPECT_EQ(frame.split, next % 2 == 1);
    EXPECT_EQ(frame.payload, frame_bytes(next));
    ++next;
  };
  EXPECT_EQ(hand_off.take(2, check), 2u);
  EXPECT_EQ(budget->used(), 200u) << "a frame sent on is no longer charged";
  EXPECT_EQ(hand_off.take(10, check), 2u);
  EXPECT_TRUE(hand_off.empty());

  const std::size_t made = hand_off.buffers_made();
  for (std::uint64_t i = 4; i < 8; ++i) ASSERT_TRUE(hand_off.push(i, frame_bytes(i), i % 2, {}));
  EXPECT_EQ(hand_off.take(10, check), 4u);
  EXPECT_EQ(hand_off.buffers_made(), made) << "the buffers given back are filled again";
}

// The relay's two worker threads: one pushes while the other takes, with the fences that
// publish the pushes. TSan sees any buffer
// touched by both at once; a buffer reused before the receiver was done with it shows as a
// frame with wrong bytes; and the sender makes no more buffers than fit on their way.
TEST(FrameHandOff, BetweenTwoThreadsEveryFrameArrivesWholeAndInOrderInReusedBuffers) {
  constexpr std::uint64_t kFrames = 50'000;
  constexpr std::size_t kCapacity = 64;
  FrameHandOff hand_off(kCapacity);
  std::atomic<bool> sender_done{false};
  std::size_t made = 0;
  std::thread sender([&] {
    for (std::uint64_t i = 0; i < kFrames;) {
      if (hand_off.push(i, frame_bytes(i), false, {})) {
        ++i;
      } else {
        std::this_thread::yield();
      }
      std::atomic_thread_fence(std::memory_order_seq_cst);  // as before a worker rings
    }
    made = hand_off.buffers_made();
    sender_done.store(true);
  });
  std::uint64_t next = 0;
  bool whole = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (next < kFrames && std::chrono::steady_clock::now() < deadline) {
    std::atomic_thread_fence(std::memory_order_seq_cst);  // as after a worker answers
    const std::size_t taken = hand_off.take(kCapacity, [&](const FrameHandOff::Frame& frame) {
      whole = whole && frame.to == next && frame.payload == frame_bytes(next);
      ++next;
    });
    if (taken == 0) std::this_thread::yield();
  }
  sender.join();
  EXPECT_TRUE(sender_done.load());
  EXPECT_EQ(next, kFrames);
  EXPECT_TRUE(whole);
  EXPECT_LE(made, kCapacity + 2);
}

}  // namespace
}  // namespace orvane::relay
