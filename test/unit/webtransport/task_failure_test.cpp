#include <gtest/gtest.h>

#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "webtransport/session/task_failure.h"

namespace orvane::webtransport {
namespace {

asio::awaitable<void> failing_task() {
  co_await asio::post(asio::use_awaitable);
  throw std::runtime_error("socket state is broken");
}

asio::awaitable<void> finishing_task(bool& finished) {
  co_await asio::post(asio::use_awaitable);
  finished = true;
}

TEST(TaskFailureDeathTest, AnExceptionEscapingATaskEndsTheProcessNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        asio::io_context io;
        asio::co_spawn(io, failing_task(), fatal_on_exception("packet reader"));
        io.run();
      },
      "packet reader failed: socket state is broken");
}

TEST(TaskFailure, ATaskThatFinishesEndsNothing) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, finishing_task(finished), fatal_on_exception("packet reader"));
  io.run();
  EXPECT_TRUE(finished);
}

TEST(TaskFailure, DescribesStandardAndForeignExceptions) {
  EXPECT_EQ(describe_exception(std::make_exception_ptr(std::logic_error("bad state"))),
            "bad state");
  EXPECT_EQ(describe_exception(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
}  // namespace orvane::webtransport
