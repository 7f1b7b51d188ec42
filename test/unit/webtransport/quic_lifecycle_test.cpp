// How a QUIC connection of the in-memory pair ends, or does not: keep-alive, idle timeout,
// an application close and a Stateless Reset from a server that forgot the connection.

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "webtransport/quic_pair.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using Side = QuicPair::Side;

LinkScript blackout(std::chrono::milliseconds from, std::chrono::milliseconds until) {
  LinkScript script;
  script.windows = {{from, until, 1.0}};
  return script;
}

bool mentions(const EndRecord& record, std::string_view text) {
  return record.closed && record.closed->find(text) != std::string::npos;
}

TEST(QuicLifecycle, KeepAliveHoldsAnIdleConnectionPastTheIdleTimeout) {
  QuicPair pair({});
  ASSERT_TRUE(pair.handshake());
  pair.run_for(95s);
  EXPECT_FALSE(pair.record(Side::Client).closed);
  EXPECT_FALSE(pair.record(Side::Server).closed);
  // Keep-alives every 10 s, not a stream of packets.
  EXPECT_LT(pair.link_to(Side::Server).sent(), 40u);
  pair.run_for(1s, {{Side::Client, 100}, {Side::Server, 100}});
  EXPECT_EQ(pair.record(Side::Server).datagrams.size(), 100u);
  EXPECT_EQ(pair.record(Side::Client).datagrams.size(), 100u);
}

TEST(QuicLifecycle, BlackoutLongerThanTheIdleTimeoutEndsBothEndsByIdleTimeout) {
  QuicPair::Options options;
  options.to_server = blackout(1s, 41s);
  options.to_client = blackout(1s, 41s);
  QuicPair pair(options);
  ASSERT_TRUE(pair.handshake());
  pair.run_for(45s, {{Side::Client, 50}, {Side::Server, 50}});
  for (const Side side : {Side::Client, Side::Server}) {
    const EndRecord& record = pair.record(side);
    ASSERT_TRUE(record.closed);
    EXPECT_TRUE(mentions(record, "idle timeout")) << *record.closed;
    // 30 s after the last packet that got through, just before the blackout.
    EXPECT_GE(*record.closed_at, 30s);
    EXPECT_LE(*record.closed_at, 32s);
  }
}

TEST(QuicLifecycle, ApplicationCloseReachesThePeerWithItsCodeAndReasonAtOnce) {
  for (const Side closer : {Side::Client, Side::Server}) {
    const Side peer = closer == Side::Client ? Side::Server : Side::Client;
    QuicPair pair({});
    ASSERT_TRUE(pair.handshake());
    pair.run_for(1s, {{Side::Client, 100}, {Side::Server, 100}});
    const auto closed_at = pair.elapsed();
    pair.close(closer, 42, "bye");
    pair.run_for(1s);
    const EndRecord& record = pair.record(peer);
    ASSERT_TRUE(record.closed);
    EXPECT_TRUE(mentions(record, "application error 42: bye")) << *record.closed;
    // One one-way delay, not a timeout.
    EXPECT_LE(*record.closed_at - closed_at, 50ms);
  }
}

struct RestartCase {
  std::string name;
  Bytes secret_before;
  Bytes secret_after;
  bool reset_accepted;
};

void PrintTo(const RestartCase& restart, std::ostream* out) {
  *out << restart.name;
}

const Bytes kSecret(32, 0x5a);
const Bytes kOtherSecret(32, 0xa5);

class ServerRestart : public testing::TestWithParam<RestartCase> {};

// The server forgets the connection while the client sends nothing: the client's next
// keep-alive (10 s) meets a Stateless Reset. Only a reset made with the secret that issued
// the client's tokens is believed; otherwise the client waits for its idle timeout.
TEST_P(ServerRestart, ClientEndsAtTheResetOnlyWhenTheSecretIsKept) {
  const RestartCase& restart = GetParam();
  QuicPair::Options options;
  options.reset_secret = restart.secret_before;
  QuicPair pair(options);
  ASSERT_TRUE(pair.handshake());
  pair.run_for(2s, {{Side::Client, 50}, {Side::Server, 50}});
  const auto restarted_at = pair.elapsed();
  pair.restart_server(restart.secret_after);
  pair.run_for(40s);

  const EndRecord& client = pair.record(Side::Client);
  ASSERT_TRUE(client.closed);
  if (restart.reset_accepted) {
    EXPECT_TRUE(mentions(client, "stateless reset")) << *client.closed;
    EXPECT_LE(*client.closed_at - restarted_at, 11s);
  } else {
    EXPECT_TRUE(mentions(client, "idle timeout")) << *client.closed;
    EXPECT_GE(*client.closed_at - restarted_at, 25s);
  }
}

INSTANTIATE_TEST_SUITE_P(Secrets, ServerRestart,
                         testing::Values(RestartCase{"SameSecret", kSecret, kSecret, true},
                                         RestartCase{"OtherSecret", kSecret, kOtherSecret, false},
                                         RestartCase{"RandomTokensBefore", Bytes{}, kSecret,
                                                     false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvane::test
