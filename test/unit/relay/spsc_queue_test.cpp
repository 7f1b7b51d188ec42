#include "relay/spsc_queue.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <thread>

namespace orvane::relay {
namespace {

TEST(SpscQueue, KeepsOrderAndRefusesWhenFull) {
  SpscQueue<int> queue(3);  // room for 4
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue.try_push(i));
  int refused = 4;
  EXPECT_FALSE(queue.try_push(refused));
  EXPECT_EQ(refused, 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(queue.try_pop(), i);
  EXPECT_EQ(queue.try_pop(), std::nullopt);
  EXPECT_TRUE(queue.empty());
}

// A producer thread pushes and rings, a consumer loop answers and drains, as the relay's
// threads do. A wake-up lost between answer and look would leave items behind for ever; a
// torn hand-over would show as a number out of order.
TEST(SpscQueue, WithADoorbellNoItemIsLostOrReorderedBetweenThreads) {
  constexpr int kItems = 1'000'000;
  SpscQueue<int> queue(64);
  Doorbell bell;
  asio::io_context consumer;
  auto work = asio::make_work_guard(consumer);
  int next = 0;
  bool in_order = true;
  std::atomic<int> posts{0};
  const auto drain = [&] {
    bell.answer();
    while (auto item = queue.try_pop()) {
      in_order = in_order && *item == next;
      ++next;
    }
    if (next == kItems) work.reset();
  };
  std::thread producer([&] {
    for (int i = 0; i < kItems;) {
      int item = i;
      if (queue.try_push(item)) {
        ++i;
      } else {
        std::this_thread::yield();  // full: the consumer has a wake-up pending
      }
      if (bell.ring()) {
        ++posts;
        asio::post(consumer, drain);
      }
    }
  });
  consumer.run_for(std::chrono::seconds(60));
  producer.join();
  EXPECT_EQ(next, kItems);
  EXPECT_TRUE(in_order);
  EXPECT_LT(posts.load(), kItems);  // bursts share a wake-up
}

}  // namespace
}  // namespace orvane::relay
