// A client's control text at the relay: its kind and the MAC of a Register.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/control_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)orvane::relay::classify_control(text);
  (void)orvane::relay::parse_register_mac(text);
  return 0;
}
