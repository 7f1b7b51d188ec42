// The QUIC path under scripted links, in memory with a fake clock: what share of the
// datagrams arrives, whether the connection lives, and how soon full delivery resumes once
// the loss ends.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "webtransport/quic_pair.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using Side = QuicPair::Side;

// 200 datagrams of 900 bytes a second each way, as a busy virtual machine sends.
constexpr double kRate = 200;
constexpr auto kRun = 20s;
// A few round trips and one probe timeout of a 10 ms path, widely rounded up.
constexpr auto kRecovery = 1s;

struct Band {
  double low;
  double high;
};

struct LinkCase {
  std::string name;
  LinkScript to_server;
  LinkScript to_client;
  Band to_server_share;
  Band to_client_share;
  // When the last loss ends (from the start of traffic): from then on, plus kRecovery,
  // every datagram must arrive.
  std::optional<std::chrono::milliseconds> clean_from;
  // Datagrams a second each way, and for how long.
  double rate = kRate;
  std::chrono::seconds run = kRun;
};

void PrintTo(const LinkCase& link, std::ostream* out) {
  *out << link.name;
}

LinkScript impaired(double loss, double duplicate, double reorder, std::uint32_t seed) {
  LinkScript script;
  script.loss = loss;
  script.duplicate = duplicate;
  script.reorder = reorder;
  script.delay = 5ms;
  script.seed = seed;
  return script;
}

LinkScript random_loss(double loss, std::uint32_t seed) {
  return impaired(loss, 0, 0, seed);
}

LinkScript burst(std::chrono::milliseconds from, std::chrono::milliseconds until, double loss,
                 std::uint32_t seed) {
  LinkScript script = random_loss(0, seed);
  script.windows = {{from, until, loss}};
  return script;
}

const LinkScript kClean = random_loss(0, 1);
constexpr std::nullopt_t kLossNeverEnds = std::nullopt;

// Traffic starts about 150 ms into the pair's life, after the handshake; windows count from
// the pair's start, so a burst from 1 s to 3 s hits traffic from ~0.85 s to ~2.85 s.
const LinkCase kLinks[] = {
    {"Clean", kClean, kClean, {0.999, 1.0}, {0.999, 1.0}, 0ms},
    {"Random1Percent",
     random_loss(0.01, 11),
     random_loss(0.01, 12),
     {0.97, 1.0},
     {0.97, 1.0},
     kLossNeverEnds},
    {"Random5Percent",
     random_loss(0.05, 21),
     random_loss(0.05, 22),
     {0.88, 0.99},
     {0.88, 0.99},
     kLossNeverEnds},
    {"Random20Percent",
     random_loss(0.2, 31),
     random_loss(0.2, 32),
     {0.6, 0.9},
     {0.6, 0.9},
     kLossNeverEnds},
    {"BurstTowardClient", kClean, burst(1s, 3s, 0.3, 41), {0.999, 1.0}, {0.85, 0.99}, 3s},
    {"BurstTowardServer", burst(1s, 3s, 0.3, 51), kClean, {0.85, 0.99}, {0.999, 1.0}, 3s},
    {"LossTowardClientOnly",
     kClean,
     random_loss(0.2, 61),
     {0.999, 1.0},
     {0.6, 0.9},
     kLossNeverEnds},
    {"LossTowardServerOnly",
     random_loss(0.2, 71),
     kClean,
     {0.6, 0.9},
     {0.999, 1.0},
     kLossNeverEnds},
    {"DuplicationAndReordering",
     impaired(0.05, 0.05, 0.1, 81),
     impaired(0.05, 0.05, 0.1, 82),
     {0.88, 0.99},
     {0.88, 0.99},
     kLossNeverEnds},
    // The queue holds what is sent during the blackout; most of it leaves afterwards.
    {"ShortBlackout", burst(5s, 8s, 1.0, 91), burst(5s, 8s, 1.0, 92), {0.8, 1.0}, {0.8, 1.0}, 8s},
    // Datagrams closer together than the probes that guard them: what is lost between two
    // probes must still be declared lost, or it would hold the window for good.
    {"Random1PercentCloseTogether",
     random_loss(0.01, 101),
     random_loss(0.01, 102),
     {0.97, 1.0},
     {0.97, 1.0},
     kLossNeverEnds,
     2000,
     5s},
    {"BurstTowardServerCloseTogether",
     burst(1s, 2s, 0.5, 111),
     kClean,
     {0.7, 0.95},
     {0.999, 1.0},
     2s,
     4000,
     5s},
};

class LossRecovery : public testing::TestWithParam<LinkCase> {};

TEST_P(LossRecovery, DeliversWhatTheLinkCarriesAndRecovers) {
  const LinkCase& link = GetParam();
  QuicPair::Options options;
  options.to_server = link.to_server;
  options.to_client = link.to_client;
  QuicPair pair(options);
  ASSERT_TRUE(pair.handshake());
  const auto begin = pair.elapsed();
  pair.run_for(link.run, {{Side::Client, link.rate}, {Side::Server, link.rate}});
  // The last half second may still be on its way.
  const auto end = begin + link.run - 500ms;

  const double to_server = pair.delivered_share(Side::Client, begin, end);
  const double to_client = pair.delivered_share(Side::Server, begin, end);
  EXPECT_GE(to_server, link.to_server_share.low);
  EXPECT_LE(to_server, link.to_server_share.high);
  EXPECT_GE(to_client, link.to_client_share.low);
  EXPECT_LE(to_client, link.to_client_share.high);
  EXPECT_FALSE(pair.record(Side::Client).closed) << *pair.record(Side::Client).closed;
  EXPECT_FALSE(pair.record(Side::Server).closed) << *pair.record(Side::Server).closed;

  if (link.clean_from) {
    for (const Side from : {Side::Client, Side::Server}) {
      const auto since = pair.delivering_since(from, end);
      ASSERT_TRUE(since) << "nothing from the " << (from == Side::Client ? "client" : "server")
                         << " arrives at the end";
      EXPECT_LE(*since, *link.clean_from + kRecovery)
          << "from the " << (from == Side::Client ? "client" : "server");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Links, LossRecovery, testing::ValuesIn(kLinks),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvane::test
