#include "webtransport/udp/port_load.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <thread>
#include <vector>

namespace orvane::webtransport {
namespace {

PortLoad loaded(const std::vector<std::size_t>& counts) {
  PortLoad load(counts.size());
  for (std::size_t endpoint = 0; endpoint < counts.size(); ++endpoint) {
    for (std::size_t n = 0; n < counts[endpoint]; ++n) load.add(endpoint);
  }
  return load;
}

// A new connection stays on the endpoint its packet reached unless another holds fewer.
TEST(PortLoad, PlacesOnTheFewestPreferringHere) {
  struct Case {
    std::vector<std::size_t> counts;
    std::size_t here;
    std::size_t placed;
  };
  const Case cases[] = {
      {{0, 0, 0}, 2, 2},                     // a tie keeps it here
      {{1, 1, 1}, 0, 0}, {{1, 0, 1}, 0, 1},  // one holding fewer takes it
      {{3, 2, 2}, 0, 1},                     // the first of a tie elsewhere
      {{2, 5, 2}, 2, 2},
  };
  for (const Case& c : cases) {
    PortLoad load = loaded(c.counts);
    EXPECT_EQ(load.place(c.here), c.placed);
    std::vector<std::size_t> after = c.counts;
    ++after[c.placed];
    EXPECT_EQ(load.counts(), after);
  }
}

// Endpoints placing at once, each preferring itself, still end level.
TEST(PortLoad, ConcurrentPlacementsStayLevel) {
  constexpr std::size_t kEndpoints = 4;
  constexpr std::size_t kEach = 1000;
  PortLoad load(kEndpoints);
  std::vector<std::thread> threads;
  for (std::size_t here = 0; here < kEndpoints; ++here) {
    threads.emplace_back([&load, here] {
      for (std::size_t n = 0; n < kEach; ++n) (void)load.place(here);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(load.counts(), std::vector<std::size_t>(kEndpoints, kEach));
}

}  // namespace
}  // namespace orvane::webtransport
