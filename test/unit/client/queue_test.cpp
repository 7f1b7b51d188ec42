#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "client/queue.h"

namespace orvane::client {
namespace {

TEST(Queue, TakeGivesItemsInOrderThenEmptyWhileTheSenderLives) {
  auto [sender, receiver] = make_queue<std::string>();
  EXPECT_EQ(receiver.try_take().state, TakeState::Empty);
  EXPECT_FALSE(sender.put("a"));
  EXPECT_FALSE(sender.put("b"));
  Take<std::string> first = receiver.try_take();
  ASSERT_EQ(first.state, TakeState::Item);
  EXPECT_EQ(first.item, "a");
  EXPECT_EQ(receiver.try_take().item, "b");
  EXPECT_EQ(receiver.try_take().state, TakeState::Empty);
}

TEST(Queue, ItemsQueuedBeforeTheSenderWentAreDeliveredBeforeClosed) {
  auto [sender, receiver] = make_queue<std::string>();
  sender.put("a");
  sender.put("b");
  { QueueSender<std::string> gone = std::move(sender); }
  EXPECT_FALSE(receiver.sender_alive());
  EXPECT_EQ(receiver.try_take().item, "a");
  EXPECT_EQ(receiver.try_take().item, "b");
  EXPECT_EQ(receiver.try_take().state, TakeState::Closed);
  EXPECT_EQ(receiver.try_take().state, TakeState::Closed);
}

TEST(Queue, PutHandsTheItemBackOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_queue<std::string>();
  { QueueReceiver<std::string> gone = std::move(receiver); }
  const std::optional<std::string> refused = sender.put("frame");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "frame");
}

TEST(Queue, MovingAnEndAssignsItWithoutClosingTheQueue) {
  auto [sender, receiver] = make_queue<int>();
  auto [other_sender, other_receiver] = make_queue<int>();
  // Assigning over an end releases the end it replaces, and only that one.
  other_sender = std::move(sender);
  EXPECT_EQ(other_receiver.try_take().state, TakeState::Closed);
  EXPECT_FALSE(other_sender.put(7));
  EXPECT_EQ(receiver.try_take().item, 7);
}

TEST(QueueWake, TheReceiverHearsOfAnEmptyQueueFillingAndOfTheSendersEnd) {
  auto [sender, receiver] = make_queue<int>();
  int wakes = 0;
  receiver.set_wake([&] { ++wakes; });
  sender.put(1);
  sender.put(2);
  EXPECT_EQ(wakes, 1);  // the receiver takes the second with the first
  receiver.try_take();
  sender.put(3);
  EXPECT_EQ(wakes, 1);  // not empty in between
  receiver.try_take();
  receiver.try_take();
  EXPECT_EQ(receiver.peek(), TakeState::Empty);
  sender.put(4);
  EXPECT_EQ(wakes, 2);
  { QueueSender<int> gone = std::move(sender); }
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(receiver.peek(), TakeState::Item);
  receiver.try_take();
  EXPECT_EQ(receiver.peek(), TakeState::Closed);
}

TEST(QueueWake, AHookRemovedOrLeftByAGoneReceiverIsNeverCalled) {
  auto [sender, receiver] = make_queue<int>();
  int wakes = 0;
  receiver.set_wake([&] { ++wakes; });
  receiver.set_wake(nullptr);
  sender.put(1);
  receiver.set_wake([&] { ++wakes; });
  { QueueReceiver<int> gone = std::move(receiver); }
  EXPECT_TRUE(sender.put(2));
  EXPECT_EQ(wakes, 0);
}

}  // namespace
}  // namespace orvane::client
