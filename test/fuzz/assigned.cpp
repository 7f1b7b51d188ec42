// The relay's Assigned text, as the client reads its type and address.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/assigned.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)orvane::protocol::is_assigned_message(text);
  (void)orvane::protocol::parse_assigned_address(text);
  return 0;
}
