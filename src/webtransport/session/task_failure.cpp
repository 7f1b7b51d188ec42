/*
 * Rethrows a stored exception to read its text, and ends the process with that text on stderr. The
 * pointer must not be null, since rethrowing a null one is undefined.
 */
#include "webtransport/session/task_failure.h"

#include <cstdio>
#include <cstdlib>

namespace orvane::webtransport {

std::string describe_exception(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& exception) {
    return exception.what();
  } catch (...) {
    return "unknown exception";
  }
}

void die_of_exception(const char* task, std::exception_ptr failure) {
  const std::string text = describe_exception(failure);
  std::fprintf(stderr, "%s failed: %s\n", task, text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace orvane::webtransport
