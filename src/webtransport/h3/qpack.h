#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webtransport/bytes.h"
#include "webtransport/result.h"

// QPACK (RFC 9204) with the dynamic table at capacity 0: every field section
// stands alone, and neither QPACK encoder nor decoder stream is ever needed.
namespace orvane::webtransport {

struct HeaderField {
  std::string name;
  std::string value;

  bool operator==(const HeaderField&) const = default;
};

// The complete field section (prefix and field lines) for a HEADERS frame.
Result<Bytes> qpack_encode(const std::vector<HeaderField>& fields);

// Decodes a complete field section; one that refers to the dynamic table is an error.
Result<std::vector<HeaderField>> qpack_decode(std::span<const std::uint8_t> field_section);

// The extended CONNECT that opens a WebTransport session, in sending order.
std::vector<HeaderField> webtransport_connect_headers(std::string_view authority,
                                                      std::string_view path);

}  // namespace orvane::webtransport
