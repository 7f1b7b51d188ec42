/*
 * Reads and writes the JSON control messages exchanged with a machine. Incoming text is searched
 * for fixed fragments rather than parsed as a whole, while replies are put together as strings and
 * prefixed with the control kind byte.
 */
#include "relay/control_message.h"

#include <cstddef>
#include <string>

#include "protocol/byte_list.h"

namespace orvane::relay {
namespace {

bool is_json_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_json_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_json_white_space(text.back())) text.remove_suffix(1);
  return text;
}

// Reads one JSON number from 0 to 255. White space around it is allowed, but signs, empty pieces
// and leading zeros are not: " 7 " gives 7, while "07" and "256" give nothing. The limit of three
// characters keeps the value at 999 or less before the range check.
std::optional<std::uint8_t> parse_octet(std::string_view piece) {
  piece = trim(piece);
  if (piece.empty() || piece.size() > 3) return std::nullopt;
  if (piece.size() > 1 && piece.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

}  // namespace

// Matches exact bytes, so a space after the colon gives Other. Register is tested first and wins
// if both fragments occur.
ControlKind classify_control(std::string_view text) {
  if (text.find(R"("type":"Register")") != std::string_view::npos) return ControlKind::Register;
  if (text.find(R"("type":"Heartbeat")") != std::string_view::npos) return ControlKind::Heartbeat;
  return ControlKind::Other;
}

std::optional<protocol::MacAddress> parse_register_mac(std::string_view text) {
  return protocol::find_byte_list<6>(text, R"("mac":[)", parse_octet);
}

namespace {

protocol::Bytes control_datagram(std::string_view text) {
  protocol::Bytes datagram;
  datagram.reserve(1 + text.size());
  datagram.push_back(protocol::kControlMessageKind);
  datagram.insert(datagram.end(), text.begin(), text.end());
  return datagram;
}

}  // namespace

// With a gateway but no dns the text reads
// {"type":"Assigned","ip":[10,0,2,15],"gateway":[10,0,2,2]}; unknown services are left out, not
// sent as null.
protocol::Bytes encode_assigned(const protocol::Ipv4Address& address,
                                const PoolServices& services) {
  std::string text = R"({"type":"Assigned")";
  const auto add = [&text](std::string_view name, const protocol::Ipv4Address& value) {
    text += ",\"";
    text += name;
    text += "\":[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) text += ',';
      text += std::to_string(value[i]);
    }
    text += ']';
  };
  add("ip", address);
  if (services.gateway) add("gateway", *services.gateway);
  if (services.dns) add("dns", *services.dns);
  text += '}';
  return control_datagram(text);
}

// The reason goes between the quotes as it stands, so it must be text that needs no JSON escaping.
protocol::Bytes encode_refused(std::string_view reason) {
  return control_datagram(R"({"type":"Refused","reason":")" + std::string(reason) + R"("})");
}

}  // namespace orvane::relay
