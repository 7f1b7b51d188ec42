#include "webtransport/url.h"

#include <gtest/gtest.h>

#include <string_view>

namespace orvane::webtransport {
namespace {

struct ValidCase {
  std::string_view url;
  std::string_view host;
  bool host_is_ip_literal;
  std::uint16_t port;
  std::string_view authority;
  std::string_view path;
};

TEST(WebTransportUrl, PartsToConnectWithAndToSend) {
  const ValidCase cases[] = {
      {"https://127.0.0.1:4433/x?y=1", "127.0.0.1", true, 4433, "127.0.0.1:4433", "/x?y=1"},
      {"https://[::1]:4433/x", "::1", true, 4433, "[::1]:4433", "/x"},
      {"https://[2001:db8::7]/", "2001:db8::7", true, 443, "[2001:db8::7]", "/"},
      {"https://host", "host", false, 443, "host", "/"},
      {"https://host?q", "host", false, 443, "host", "/?q"},
      {"HTTPS://Relay.Example:443/a/b/", "Relay.Example", false, 443, "Relay.Example:443", "/a/b/"},
      {"https://user:pass@host:8443/p", "host", false, 8443, "host:8443", "/p"},
      {"https://user@host/p", "host", false, 443, "host", "/p"},
      {"https://host/x?q=1#frag", "host", false, 443, "host", "/x?q=1"},
      {"https://host/x#frag?not-a-query", "host", false, 443, "host", "/x"},
      {"https://host/%7Euser/a%20b", "host", false, 443, "host", "/%7Euser/a%20b"},
      {"https://host:/x", "host", false, 443, "host", "/x"},
      {"https://host:65535", "host", false, 65535, "host:65535", "/"},
      {"https://host:00080/", "host", false, 80, "host:80", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_webtransport_url(c.url);
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed.value().host, c.host);
    EXPECT_EQ(parsed.value().host_is_ip_literal, c.host_is_ip_literal);
    EXPECT_EQ(parsed.value().port, c.port);
    EXPECT_EQ(parsed.value().authority, c.authority);
    EXPECT_EQ(parsed.value().path, c.path);
  }
}

TEST(WebTransportUrl, RefusedWithAReadableReason) {
  const struct {
    std::string_view url;
    std::string_view error;
  } cases[] = {
      {"http://host/", "WebTransport URL scheme must be 'https'"},
      {"HTTP://host/", "WebTransport URL scheme must be 'https'"},
      {"ftp://host/", "WebTransport URL scheme must be 'https'"},
      {"//host/x", "WebTransport URL scheme must be 'https'"},
      {"", "WebTransport URL scheme must be 'https'"},
      {"https:///x", "WebTransport URL has no host"},
      {"https:relay", "WebTransport URL has no host"},
      {"https://host:0/", "WebTransport URL port must be between 1 and 65535, not 0"},
      {"https://host:70000/", "WebTransport URL port must be between 1 and 65535, not 70000"},
      {"https://host:18446744073709551617/",
       "WebTransport URL port must be between 1 and 65535, not 18446744073709551617"},
      {"https://ho st/", "invalid WebTransport URL: parse error at position 10"},
      {"https://[::1/", "invalid WebTransport URL: parse error at position 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto parsed = parse_webtransport_url(c.url);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

TEST(WebTransportUrl, DisplayHidesThePassword) {
  const struct {
    std::string_view url;
    std::string_view shown;
  } cases[] = {
      {"https://user:secret@host:4433/x?y=1", "https://user:***@host:4433/x?y=1"},
      {"https://user:p%40ss:word@[::1]/", "https://user:***@[::1]/"},
      {"https://user:@host/", "https://user:***@host/"},
      {"https://user@host/", "https://user@host/"},
      {"https://host/a:b@c", "https://host/a:b@c"},
      {"https://127.0.0.1:4433/x", "https://127.0.0.1:4433/x"},
      // Not parsable: what looks like user-info is masked all the same.
      {"https://user:se cret@host/", "https://user:***@host/"},
      {"https://user:p@ss@host/x", "https://user:***@host/x"},
      {"https://user:secret@[::1/", "https://user:***@[::1/"},
      {"user:secret@host", "user:***@host"},
      {"https:user:secret@host", "https:***@host"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_for_display(c.url), c.shown) << c.url;
  }
}

}  // namespace
}  // namespace orvane::webtransport
