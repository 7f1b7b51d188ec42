/*
 * Checks a pool that takes in used byte buffers and hands them back empty with their storage kept,
 * while its own bound and a shared memory budget both limit the room it holds.
 */
#include "webtransport/session/spare_buffers.h"

#include <gtest/gtest.h>

#include <memory>

namespace orvane::webtransport {
namespace {

Bytes with_room(std::size_t room) {
  Bytes buffer(room, 0x5a);
  buffer.shrink_to_fit();
  return buffer;
}

TEST(SpareBuffers, GivesBackTheRoomOfAGivenBufferEmpty) {
  SpareBuffers spares(64 * 1024, nullptr);
  EXPECT_EQ(spares.take().capacity(), 0u);  // nothing given yet
  Bytes given = with_room(1000);
  // Comparing addresses later shows that the storage itself came back, not a new allocation.
  const std::uint8_t* room = given.data();
  spares.give(std::move(given));
  const Bytes taken = spares.take();
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(taken.data(), room);
  EXPECT_EQ(spares.room(), 0u);
}

TEST(SpareBuffers, KeepsNoMoreThanItsBoundAndItsBudgetAllow) {
  struct Case {
    const char* name;
    std::size_t bound;
    std::size_t budget;
    std::size_t kept;
  };
  // Each of the five buffers given has 1000 bytes of room: a bound of 2500 fits two, since a third
  // would make 3000, and a budget of 3500 fits three.
  const Case cases[] = {
      {"bound", 2500, 1 << 20, 2},
      {"budget", 1 << 20, 3500, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto budget = std::make_shared<MemoryBudget>(c.budget);
    {
      SpareBuffers spares(c.bound, budget);
      for (int i = 0; i < 5; ++i) spares.give(with_room(1000));
      EXPECT_EQ(spares.room(), c.kept * 1000);
      EXPECT_EQ(budget->used(), spares.room());
      EXPECT_EQ(spares.take().capacity(), 1000u);
      EXPECT_EQ(budget->used(), (c.kept - 1) * 1000);
    }
    EXPECT_EQ(budget->used(), 0u);  // the pool gave its charge back when it went
  }
}

}  // namespace
}  // namespace orvane::webtransport
