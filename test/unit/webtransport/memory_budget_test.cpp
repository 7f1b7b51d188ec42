// A budget shared by several threads, each charging through its own share: the shares take
// from it in chunks, never past its limit, and give everything back.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "webtransport/session/memory_budget.h"

namespace orvane::webtransport {
namespace {

constexpr std::size_t kChunk = 1000;

TEST(MemoryBudget, AShareTakesChunksKeepsAtMostTwoAndRefusesPastTheLimit) {
  const auto whole = std::make_shared<MemoryBudget>(10'000);
  auto share = std::make_unique<MemoryBudget>(whole, kChunk);
  struct Step {
    long bytes;  // charged when positive, released when negative
    bool taken;
    std::size_t share_used;
    std::size_t whole_used;
  };
  const std::vector<Step> steps = {
      {100, true, 100, 1100},    // what is missing and a chunk more
      {900, true, 1000, 1100},   // from what the share holds
      {500, true, 1500, 2500},   // short again: 400 missing and a chunk
      {-1000, true, 500, 2500},  // two chunks held beyond use are kept
      {-200, true, 300, 1300},   // more are given back, down to one
      {9000, true, 9300, 9300},  // at the limit's edge: what is missing alone
      {701, false, 9300, 9300},  // past the limit: refused
      {700, true, 10'000, 10'000},
  };

  for (const Step& step : steps) {
    if (step.bytes > 0) {
      EXPECT_EQ(share->try_charge(static_cast<std::size_t>(step.bytes)), step.taken) << step.bytes;
    } else {
      share->release(static_cast<std::size_t>(-step.bytes));
    }
    EXPECT_EQ(share->used(), step.share_used) << step.bytes;
    EXPECT_EQ(whole->used(), step.whole_used) << step.bytes;
  }
  EXPECT_EQ(share->refused(), 1u);
  EXPECT_EQ(whole->refused(), 1u) << "a refusal counts where the budget is read";
  EXPECT_EQ(share->peak(), 10'000u);
  share.reset();
  EXPECT_EQ(whole->used(), 0u) << "a share gives back all it held";
}

// Threads charge and release through shares of their own, as the relay's workers do. TSan
// sees any share touched by two threads; the whole never passes its limit and ends empty.
TEST(MemoryBudget, SharesOfSeveralThreadsNeverPassTheLimitAndGiveEverythingBack) {
  constexpr std::size_t kLimit = 200'000;
  const auto whole = std::make_shared<MemoryBudget>(kLimit);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([whole, t] {
      MemoryBudget share(whole, kChunk);
      std::vector<std::size_t> held;
      for (std::size_t i = 0; i < 100'000; ++i) {
        const std::size_t bytes = 1 + (i * 7919 + static_cast<std::size_t>(t)) % 3000;
        if (share.try_charge(bytes)) held.push_back(bytes);
        if (held.size() > 40 || (i % 3 == 0 && !held.empty())) {
          share.release(held.back());
          held.pop_back();
        }
      }
      for (const std::size_t bytes : held) share.release(bytes);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(whole->peak(), kLimit);
  EXPECT_EQ(whole->used(), 0u);
}

}  // namespace
}  // namespace orvane::webtransport
