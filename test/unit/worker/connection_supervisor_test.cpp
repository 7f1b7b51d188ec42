#include "worker/connection_supervisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>

#include "fake_connector.h"
#include "loop_harness.h"

namespace orvane::worker::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;
using enum AttemptScript;

struct ScheduleCase {
  const char* name;
  std::vector<AttemptScript> attempts;
  std::vector<seconds> waits;  // between one attempt's start and the next one's
};

void PrintTo(const ScheduleCase& c, std::ostream* out) {
  *out << c.name;
}

class ReconnectScheduleTest : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(ReconnectScheduleTest, WaitsGrowFromTwoSecondsToThirtyAndRestartAfterASession) {
  const ScheduleCase& c = GetParam();
  asio::io_context io;
  FakeClock clock(io);
  ClientEnds ends = make_client_ends();
  FakeConnector connector(clock, c.attempts, [&] { ends.worker.cells.shutdown_signal->request(); });
  ConnectionSupervisor supervisor(connector, clock, ends.worker);
  bool returned = false;
  asio::co_spawn(io, supervisor.run(), [&](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
    returned = true;
  });
  clock.run_for(1000s);

  EXPECT_TRUE(returned);
  ASSERT_EQ(connector.attempts_at.size(), c.attempts.size());
  std::vector<seconds> waits;
  for (std::size_t i = 1; i < connector.attempts_at.size(); ++i) {
    waits.push_back(std::chrono::duration_cast<seconds>(connector.attempts_at[i] -
                                                        connector.attempts_at[i - 1]));
  }
  EXPECT_EQ(waits, c.waits);
  EXPECT_EQ(ends.worker.cells.attempt_counter->load(), c.attempts.size());
}

INSTANTIATE_TEST_SUITE_P(
    Attempts, ReconnectScheduleTest,
    ::testing::Values(ScheduleCase{"ConnectsFail",
                                   {ConnectFails, ConnectFails, ConnectFails, ConnectFails,
                                    ConnectFails, ConnectFails, ConnectFails},
                                   {2s, 4s, 8s, 16s, 30s, 30s}},
                      ScheduleCase{"EndpointsFail",
                                   {EndpointFails, EndpointFails, EndpointFails, EndpointFails,
                                    EndpointFails, EndpointFails},
                                   {2s, 4s, 8s, 16s, 30s}},
                      ScheduleCase{"ALostSessionStartsAgainAtTwo",
                                   {ConnectFails, ConnectFails, ConnectFails, SessionLost,
                                    ConnectFails, ConnectFails},
                                   {2s, 4s, 8s, 2s, 4s}},
                      ScheduleCase{"ASessionThatCannotRegisterStillCounts",
                                   {RegisterRefused, RegisterRefused, RegisterRefused},
                                   {2s, 2s}}),
    [](const ::testing::TestParamInfo<ScheduleCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace orvane::worker::testing
