#pragma once

#include <exception>
#include <string>

namespace orvane::webtransport {

// The text of an exception that escaped a task: what() of a std::exception,
// "unknown exception" for anything else.
std::string describe_exception(std::exception_ptr failure);

// Writes "<task> failed: <exception>" to stderr and aborts, bypassing the logger:
// nothing is unwound after a fatal error.
[[noreturn]] void die_of_exception(const char* task, std::exception_ptr failure);

// The completion handler for a task that serves more than one session, or whose
// failure leaves nothing that could go on: an exception that escapes it ends the
// process instead of stalling what the task served.
inline auto fatal_on_exception(const char* task) {
  return [task](std::exception_ptr failure) {
    if (failure) die_of_exception(task, failure);
  };
}

}  // namespace orvane::webtransport
