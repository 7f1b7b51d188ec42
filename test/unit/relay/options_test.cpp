/*
 * Checks how the relay's command line becomes typed options, and which lines are refused. Each
 * test passes argument words to parse_command_line through one small helper, then reads either the
 * options or the refusal from the Result. A table covers listen endpoints and refused lines; the
 * later tests follow pool, uplink and limit values into their fields. Pool addresses are compared
 * as 32-bit numbers with the first octet in the highest byte.
 */
#include "relay/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane::relay {
namespace {

// Taking a vector lets a test write its words as a braced list. The views point at string
// literals, so they stay valid for as long as the result is used.
webtransport::Result<CommandLine> parse(std::vector<std::string_view> arguments) {
  return parse_command_line(arguments);
}

TEST(CommandLine, DefaultsAndListenForms) {
  const auto defaults = parse({});
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(endpoint_text(defaults.value().options.listen), "127.0.0.1:4433");
  EXPECT_EQ(defaults.value().options.idle_timeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults.value().options.pool.first, 0x0a00020fu);

  struct Case {
    std::vector<std::string_view> arguments;
    const char* listen;  // nothing: refused
  };
  const Case cases[] = {
      {{"--listen", "[::1]:4433"}, "[::1]:4433"},
      {{"--listen=0.0.0.0:0"}, "0.0.0.0:0"},
      {{"--listen", "127.0.0.1"}, nullptr},
      {{"--listen", "::1:4433"}, nullptr},
      {{"--listen", "[127.0.0.1]:4433"}, nullptr},
      {{"--listen", "127.0.0.1:65536"}, nullptr},
      {{"--listen"}, nullptr},
      {{"--cert", "a.pem"}, nullptr},  // without --key
      {{"--pool", "10.0.2.0"}, nullptr},
      {{"--pool", "10.0.2.0/24", "--pool-start", "10.0.3.1"}, nullptr},
      {{"--pool-end", "10.0.2.14"}, nullptr},  // below the default start
      {{"--gateway", "10.0.2.20"}, nullptr},   // one the pool hands out
      {{"--gateway", "10.0.3.1"}, nullptr},    // outside the pool's network
      {{"--gateway", "10.0.2.0"}, nullptr},    // the network address
      {{"--dns", "10.0.2"}, nullptr},
      {{"--tap"}, nullptr},
      {{"--log-level", "verbose"}, nullptr},
      {{"--idle-timeout", "0"}, nullptr},
      {{"--poll-us", "10001"}, nullptr},
      {{"--poll-us", "-1"}, nullptr},
      {{"--bogus"}, nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.arguments);
    const std::string name = std::string(c.arguments.front());
    // Stops at the first mismatch, so a refused line is never read for its value. The name is only
    // the first word, so rows that share an option print the same label.
    ASSERT_EQ(parsed.ok(), c.listen != nullptr) << name;
    if (parsed) {
      EXPECT_EQ(endpoint_text(parsed.value().options.listen), c.listen) << name;
    }
  }
}

TEST(CommandLine, PoolAndLevel) {
  const auto parsed =
      parse({"--pool", "192.168.50.0/24", "--pool-start=192.168.50.100", "--log-level", "trace",
             "--idle-timeout", "5", "--reset-key", "/var/lib/relay/reset.key", "--poll-us", "0"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const auto& options = parsed.value().options;
  EXPECT_EQ(options.pool.first, 0xc0a83264u);
  // No --pool-end was given, so the end follows from the /24: 0xfe is 254, which leaves out the
  // broadcast address 192.168.50.255.
  EXPECT_EQ(options.pool.last, 0xc0a832feu);
  EXPECT_EQ(options.log_level, spdlog::level::trace);
  EXPECT_EQ(options.idle_timeout, std::chrono::seconds(5));
  EXPECT_EQ(options.reset_key_file, "/var/lib/relay/reset.key");
  EXPECT_EQ(options.poll_window, std::chrono::microseconds(0));
  // The option is the last word and has no value to take, so the line is refused.
  EXPECT_FALSE(parse({"--reset-key"}));
}

TEST(CommandLine, UplinkAndOneRelaysShareOfANetwork) {
  const auto parsed = parse({"--tap", "tap0", "--pool-start", "10.0.2.100", "--pool-end",
                             "10.0.2.199", "--gateway", "10.0.2.2", "--dns=10.0.2.3"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const auto& options = parsed.value().options;
  EXPECT_EQ(options.tap, "tap0");
  // 0x64 is 100 and 0xc7 is 199. The gateway at .2 and the DNS address at .3 lie in the same
  // network but outside that range.
  EXPECT_EQ(options.pool.first, 0x0a000264u);
  EXPECT_EQ(options.pool.last, 0x0a0002c7u);
  EXPECT_EQ(options.services.gateway, (protocol::Ipv4Address{10, 0, 2, 2}));
  EXPECT_EQ(options.services.dns, (protocol::Ipv4Address{10, 0, 2, 3}));
  EXPECT_FALSE(parse({}).value().options.tap.has_value());
}

TEST(CommandLine, LimitsTakeWholeNumbersWithinTheirBounds) {
  const auto parsed = parse({"--max-handshakes-per-source", "2", "--retry-threshold=0",
                             "--unvalidated-handshake-timeout", "1", "--memory-budget", "64",
                             "--flood-rate", "5", "--probe-timeout", "250"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  const Limits& limits = parsed.value().options.limits;
  EXPECT_EQ(limits.max_handshakes_per_source, 2u);
  // Zero is accepted here, while --flood-rate refuses it below: each limit has its own lower
  // bound.
  EXPECT_EQ(limits.retry_threshold, 0u);
  EXPECT_EQ(limits.unvalidated_handshake_timeout, std::chrono::seconds(1));
  EXPECT_EQ(limits.memory_budget_mib, 64u);
  EXPECT_EQ(limits.flood_rate, 5u);
  EXPECT_EQ(limits.probe_timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(limits.max_sessions_per_source, 16u);  // untouched: its default

  // The first element names its type so that the compiler can deduce the list; the others convert
  // to it. The values are a zero, a number that is too small, a negative one, one that is not
  // plain digits, and none at all.
  for (const std::vector<std::string_view>& refused :
       {std::vector<std::string_view>{"--flood-rate", "0"},
        {"--memory-budget", "8"},
        {"--max-fields", "-1"},
        {"--max-connections", "1e3"},
        {"--probe-timeout"}}) {
    EXPECT_FALSE(parse(refused).ok()) << refused.front();
  }
}

}  // namespace
}  // namespace orvane::relay
