#include "relay/control_message.h"

#include <cstddef>
#include <string>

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

ControlKind classify_control(std::string_view text) {
  if (text.find(R"("type":"Register")") != std::string_view::npos) return ControlKind::Register;
  if (text.find(R"("type":"Heartbeat")") != std::string_view::npos) return ControlKind::Heartbeat;
  return ControlKind::Other;
}

std::optional<protocol::MacAddress> parse_register_mac(std::string_view text) {
  static constexpr std::string_view kListStart = R"("mac":[)";
  const std::size_t start = text.find(kListStart);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t list_begin = start + kListStart.size();
  const std::size_t list_end = text.find(']', list_begin);
  if (list_end == std::string_view::npos) return std::nullopt;
  std::string_view list = text.substr(list_begin, list_end - list_begin);

  protocol::MacAddress mac{};
  for (std::size_t i = 0; i < mac.size(); ++i) {
    const std::size_t comma = list.find(',');
    const bool last = i + 1 == mac.size();
    if (last != (comma == std::string_view::npos)) return std::nullopt;  // not six pieces
    const auto octet = parse_octet(list.substr(0, comma));
    if (!octet) return std::nullopt;
    mac[i] = *octet;
    if (!last) list.remove_prefix(comma + 1);
  }
  return mac;
}

protocol::Bytes encode_assigned(const protocol::Ipv4Address& address) {
  std::string text = R"({"type":"Assigned","ip":[)";
  for (std::size_t i = 0; i < address.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(address[i]);
  }
  text += "]}";
  protocol::Bytes datagram;
  datagram.reserve(1 + text.size());
  datagram.push_back(protocol::kControlMessageKind);
  datagram.insert(datagram.end(), text.begin(), text.end());
  return datagram;
}

}  // namespace orvane::relay
