#pragma once

#include <optional>
#include <string_view>

#include "protocol/datagram.h"

namespace orvane::protocol {

// The relay's answer to Register is recognised by a fixed byte sequence, not by
// parsing JSON: true when the text contains "type":"Assigned" exactly as written.
bool is_assigned_message(std::string_view text);

// The address after the first "ip":[ up to the next ]: exactly four comma-separated
// decimal numbers from 0 to 255, each optionally surrounded by whitespace and
// preceded by one '+'. Nothing when the list is missing or malformed.
std::optional<Ipv4Address> parse_assigned_address(std::string_view text);

}  // namespace orvane::protocol
