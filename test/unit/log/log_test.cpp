/*
 * Checks the process-wide logger from the outside: each case logs inside a death-test child and
 * matches that child's exit code and stderr against a pattern. Most cases set the environment,
 * call setup() and then log, in that order, because the threshold comes from the environment at
 * the first setup(). What a child computes, such as a return value or a counter, reaches the
 * parent only through the exit code.
 */
#include "log/log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "log/client_scope.h"
#include "log/messages.h"

namespace {

// An argument that counts how often it is formatted.
struct Counted {
  // Points to a counter owned by the test, so copies of the argument still count in one place.
  int* formats;
};

}  // namespace

// Inherits parse() from the int formatter, which is why "{}" is accepted without a parser here.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& counted, format_context& context) const {
    // Counts before printing, so the first formatting prints 1.
    ++*counted.formats;
    return fmt::formatter<int>::format(*counted.formats, context);
  }
};

namespace orvane::log {
namespace {

// The logger is installed once per process, so each case runs in a child process of
// its own with its own environment; the child's exit code and stderr are checked.
void with_environment(const char* filter) {
  // Null removes the variable instead of emptying it, since the child inherits whatever the
  // parent's environment held.
  if (filter == nullptr) {
    unsetenv("ORVANE_LOG");
  } else {
    setenv("ORVANE_LOG", filter, 1);
  }
  setenv("ORVANE_LOG_STYLE", "never", 1);
}

TEST(LogDeathTest, WithoutFilterOnlyErrorsArePrinted) {
  EXPECT_EXIT(
      {
        with_environment(nullptr);
        setup();
        info(messages::kCreatingClient, "https://relay.test/");
        error(messages::kConnectionFailed, "refused");
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "^\\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z error orvane::napi_bindings\\] "
      "\\[WebTransport\\] Connection failed: refused\n$");
}

TEST(LogDeathTest, NothingIsPrintedBeforeSetup) {
  EXPECT_EXIT(
      {
        error(messages::kConnectionFailed, "refused");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "^$");
}

// If the second setup() took effect, the heartbeat record would add a line and the pattern,
// anchored at both ends, would not match. The exit code carries the two return values.
TEST(LogDeathTest, FirstSetupHoldsAndLaterOnesReportFailure) {
  EXPECT_EXIT(
      {
        with_environment("info");
        const bool first = setup();
        with_environment("trace");
        const bool second = setup();
        info(messages::kCreatingClient, "https://relay.test/");
        trace(messages::kHeartbeatSent);
        std::exit(first && !second ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      "^[^\n]* info orvane::napi_bindings\\] \\[WebTransport\\] Creating client for URL: "
      "https://relay.test/\n$");
}

TEST(LogDeathTest, ConcurrentSetupsInstallExactlyOnce) {
  EXPECT_EXIT(
      {
        with_environment("error");
        std::atomic<int> installs{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
          // Each thread writes to the shared counter, so it is atomic, and it is read only after
          // every join.
          threads.emplace_back([&] {
            if (setup()) ++installs;
          });
        }
        for (auto& thread : threads) thread.join();
        std::exit(installs == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// The trace call is below the info threshold and must leave the counter at 0; the info call then
// brings it to exactly 1. The empty pattern accepts whatever is printed.
TEST(LogDeathTest, FilteredRecordsAreNotFormatted) {
  EXPECT_EXIT(
      {
        with_environment("info");
        setup();
        int formats = 0;
        trace("{}", Counted{&formats});
        const int after_trace = formats;
        info("{}", Counted{&formats});
        std::exit(after_trace == 0 && formats == 1 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(LogDeathTest, ContinuationLinesAreIndented) {
  EXPECT_EXIT(
      {
        with_environment("warn");
        setup();
        warn(messages::kConnectionLost, "first line\nsecond line");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "Connection lost: first line\n    second line\n$");
}

// A scope tags the records of its own thread only, and an inner scope gives the outer one back.
TEST(LogDeathTest, ClientScopesTagTheirThreadsRecords) {
  // The other thread is joined while the outer scope is alive, so its untagged line shows that the
  // scope does not reach across threads, and the join fixes the order of the lines. The inner
  // scope ends before the last record, which therefore carries the outer address again.
  EXPECT_EXIT(
      {
        with_environment("info");
        setup();
        const ClientScope outer({0x52, 0x54, 0x00, 0x0a, 0xb0, 0x01});
        std::thread([] { info("other thread"); }).join();
        {
          const ClientScope inner({0x52, 0x54, 0xff, 0xff, 0xff, 0xfe});
          info("inner");
        }
        info("outer");
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "^\\[[0-9TZ:-]+ info orvane::napi_bindings\\] other thread\n"
      "\\[[0-9TZ:-]+/52:54:ff:ff:ff:fe info orvane::napi_bindings\\] inner\n"
      "\\[[0-9TZ:-]+/52:54:00:0a:b0:01 info orvane::napi_bindings\\] outer\n$");
}

}  // namespace
}  // namespace orvane::log
