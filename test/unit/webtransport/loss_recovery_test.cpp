// The QUIC path under scripted loss, in memory with a fake clock: what arrives, whether the
// connection lives, and how soon full delivery resumes once the loss ends.

#include <gtest/gtest.h>

#include <chrono>

#include "webtransport/quic_pair.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using Side = QuicPair::Side;

TEST(LossRecovery, BurstThenClean) {
  QuicPair::Options options;
  options.to_client.windows = {{1000ms, 3000ms, 0.3}};
  QuicPair pair(options);
  ASSERT_TRUE(pair.handshake());
  const auto start = pair.elapsed();
  pair.run_for(10s, {{Side::Server, 2000, 900}});
  const auto since = pair.delivering_since(Side::Server, start + 9500ms);
  ASSERT_TRUE(since.has_value());
  EXPECT_LT(*since, start + 3500ms);
  EXPECT_FALSE(pair.record(Side::Client).closed.has_value());
}

}  // namespace
}  // namespace orvane::test
