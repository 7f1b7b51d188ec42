#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

namespace orvane::test {

// Runs one coroutine to completion on the loop, with a generous cap so that a
// hang fails the test instead of blocking the suite.
template <class T>
T run_on_loop(asio::io_context& io, asio::awaitable<T> task,
              std::chrono::seconds cap = std::chrono::seconds(60)) {
  std::optional<T> result;
  std::exception_ptr failure;
  // The completion handler runs after the task has set its result: returning
  // before it ran would leave it to write into this frame once it is gone.
  bool finished = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [&](std::exception_ptr thrown) {
        failure = thrown;
        finished = true;
      });
  // A loop that ran out of work stops until restarted.
  io.restart();
  const auto until = std::chrono::steady_clock::now() + cap;
  while (!finished && std::chrono::steady_clock::now() < until) {
    io.run_one_for(std::chrono::milliseconds(50));
  }
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("the operation did not finish in time");
  return std::move(*result);
}

}  // namespace orvane::test
