/*
 * Writes the text by its length, so the view needs no terminating null.
 */
#include "relay/stdout_line.h"

#include <cstdio>

namespace orvane::relay {

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace orvane::relay
