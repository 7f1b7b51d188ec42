#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "webtransport/result.h"

namespace orvane::webtransport {

struct ParsedUrl {
  std::string host;         // without the brackets of an IPv6 literal
  bool host_is_ip_literal;  // IPv4 or bracketed literal: nothing to resolve
  std::uint16_t port;       // 443 when the URL gives none
  std::string authority;    // host[:port] for :authority; never the user-info
  std::string path;         // path and "?query" for :path; "/" when the path is empty
};

// Parses an https URL (RFC 3986). The fragment is dropped; user-info is
// accepted but never sent.
Result<ParsedUrl> parse_webtransport_url(std::string_view url);

// The URL as it may appear in a log: a password in the user-info becomes "***".
// Text that does not parse still has anything that looks like one masked.
std::string url_for_display(std::string_view url);

}  // namespace orvane::webtransport
