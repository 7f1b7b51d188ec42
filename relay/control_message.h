#pragma once

#include <optional>
#include <string_view>

#include "protocol/datagram.h"
#include "relay/address_pool.h"

namespace orvane::relay {

// What a client's control text asks for. Like the client's reading of Assigned, the
// type is recognised by a fixed byte sequence ("type":"Register", "type":"Heartbeat"),
// not by parsing JSON.
enum class ControlKind { Register, Heartbeat, Other };

ControlKind classify_control(std::string_view text);

// The MAC after the first "mac":[ up to the next ]: exactly six comma-separated
// integers from 0 to 255 written as JSON writes them (digits only, no sign, no leading
// zero, no fraction or exponent), each optionally surrounded by JSON white space.
// Nothing when the list is missing or any piece is not such a number.
std::optional<protocol::MacAddress> parse_register_mac(std::string_view text);

// The control datagram {"type":"Assigned","ip":[10,0,2,15]}, kind byte first, with
// "gateway":[...] and "dns":[...] after the address when the pool knows them. Clients read
// only the type and the first "ip":[ list, so the address must come before the others.
protocol::Bytes encode_assigned(const protocol::Ipv4Address& address,
                                const PoolServices& services = {});

// The control datagram {"type":"Refused","reason":"..."} for a Register that gets no
// address. Clients that know only Assigned ignore it; the reason is plain text without
// quotes or backslashes.
protocol::Bytes encode_refused(std::string_view reason);

}  // namespace orvane::relay
