// The relay's command line: arguments are the input's pieces between NUL bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "relay/options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> arguments;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\0', start), text.size());
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (size == 0) arguments.clear();
  (void)orvane::relay::parse_command_line(arguments);
  return 0;
}
