#pragma once

#include <string_view>

namespace orvane::relay {

// One line on stdout, flushed at once: other programs wait for these lines on a pipe.
void print_line(std::string_view line);

}  // namespace orvane::relay
