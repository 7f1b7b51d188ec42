#include "webtransport/url.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace orvane::webtransport {
namespace {

constexpr std::uint16_t kDefaultPort = 443;

// A parsed URI; its ranges point into the text it was parsed from.
class Uri {
 public:
  // Parses text, which must outlive this object. On a syntax error,
  // error_offset() says where it is.
  explicit Uri(std::string_view text) {
    const char* first = text.data() != nullptr ? text.data() : "";
    const char* error_position = nullptr;
    status_ = uriParseSingleUriExA(&uri_, first, first + text.size(), &error_position);
    if (status_ == URI_ERROR_SYNTAX && error_position != nullptr) {
      error_offset_ = static_cast<std::size_t>(error_position - first);
    }
  }
  Uri(const Uri&) = delete;
  Uri& operator=(const Uri&) = delete;
  ~Uri() {
    if (parsed()) uriFreeUriMembersA(&uri_);
  }

  bool parsed() const { return status_ == URI_SUCCESS; }
  int status() const { return status_; }
  std::size_t error_offset() const { return error_offset_; }
  const UriUriA& get() const { return uri_; }

 private:
  UriUriA uri_{};
  int status_ = URI_ERROR_NULL;
  std::size_t error_offset_ = 0;
};

bool present(const UriTextRangeA& range) {
  return range.first != nullptr;
}

std::string_view text_of(const UriTextRangeA& range) {
  if (!present(range)) return {};
  return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// uriparser only lets digits into the port, so range is all that is left to check.
std::optional<std::uint16_t> port_number(std::string_view digits) {
  if (digits.size() > 5) return std::nullopt;
  unsigned long value = 0;
  for (const char digit : digits) value = value * 10 + static_cast<unsigned long>(digit - '0');
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string path_and_query(const UriUriA& uri) {
  std::string path;
  for (const UriPathSegmentA* segment = uri.pathHead; segment != nullptr; segment = segment->next) {
    path += '/';
    path += text_of(segment->text);
  }
  if (path.empty()) path = "/";
  if (present(uri.query)) {
    path += '?';
    path += text_of(uri.query);
  }
  return path;
}

std::string syntax_error_text(const Uri& uri) {
  if (uri.status() == URI_ERROR_SYNTAX) {
    return "invalid WebTransport URL: parse error at position " +
           std::to_string(uri.error_offset());
  }
  return "invalid WebTransport URL: uriparser error " + std::to_string(uri.status());
}

// Replaces the password of the user-info at text[begin, end), the part after
// its first ':', with "***"; a user-info without ':' has none.
std::string mask_password(std::string_view text, std::size_t user_info_begin,
                          std::size_t user_info_end) {
  const std::size_t colon = text.substr(0, user_info_end).find(':', user_info_begin);
  if (colon == std::string_view::npos) return std::string(text);
  std::string shown(text.substr(0, colon + 1));
  shown += "***";
  shown += text.substr(user_info_end);
  return shown;
}

// For text that is no URL with an authority: whatever lies between "://"
// (or the start) and the last '@' is taken for user-info. Masking too much is
// harmless here, showing a password is not.
std::string mask_best_effort(std::string_view text) {
  const std::size_t separator = text.find("://");
  const std::size_t start = separator == std::string_view::npos ? 0 : separator + 3;
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  return mask_password(text, start, at);
}

}  // namespace

Result<ParsedUrl> parse_webtransport_url(std::string_view url) {
  const Uri uri(url);
  if (!uri.parsed()) return Error{syntax_error_text(uri)};
  const UriUriA& parts = uri.get();
  if (!equals_ignoring_case(text_of(parts.scheme), "https")) {
    return Error{"WebTransport URL scheme must be 'https'"};
  }
  const std::string_view host = text_of(parts.hostText);
  if (host.empty()) return Error{"WebTransport URL has no host"};

  ParsedUrl result{};
  result.host = std::string(host);
  const bool bracketed = parts.hostData.ip6 != nullptr || present(parts.hostData.ipFuture);
  result.host_is_ip_literal = bracketed || parts.hostData.ip4 != nullptr;
  result.authority = bracketed ? "[" + result.host + "]" : result.host;
  result.port = kDefaultPort;
  if (const std::string_view port = text_of(parts.portText); !port.empty()) {
    const auto number = port_number(port);
    if (!number) {
      return Error{"WebTransport URL port must be between 1 and 65535, not " + std::string(port)};
    }
    result.port = *number;
    result.authority += ":" + std::to_string(result.port);
  }
  result.path = path_and_query(parts);
  return result;
}

std::string url_for_display(std::string_view url) {
  const Uri uri(url);
  if (!uri.parsed() || !present(uri.get().hostText)) return mask_best_effort(url);
  const UriTextRangeA& user_info = uri.get().userInfo;
  if (!present(user_info)) return std::string(url);
  const char* base = url.data() != nullptr ? url.data() : "";
  return mask_password(url, static_cast<std::size_t>(user_info.first - base),
                       static_cast<std::size_t>(user_info.afterLast - base));
}

}  // namespace orvane::webtransport
