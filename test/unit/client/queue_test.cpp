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

}  // namespace
}  // namespace orvane::client
