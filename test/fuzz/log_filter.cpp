// The log filter and colour variables.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)orvane::log::parse_filter(text);
  (void)orvane::log::parse_colour_mode(text);
  return 0;
}
