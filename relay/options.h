#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <asio/ip/udp.hpp>

#include "relay/address_pool.h"
#include "webtransport/result.h"
#include "webtransport/session/poll_window.h"

namespace orvane::relay {

// What one peer, or all of them together, may cost the relay.
struct Limits {
  std::size_t max_connections = 4096;
  std::size_t max_handshakes_per_source = 8;
  std::size_t retry_threshold = 64;
  std::chrono::seconds handshake_timeout{10};
  std::chrono::seconds unvalidated_handshake_timeout{3};
  std::size_t memory_budget_mib = 256;
  std::size_t max_sessions_per_source = 16;
  unsigned flood_rate = 200;
  std::size_t max_field_section = 4096;
  std::size_t max_fields = 32;
  std::size_t max_early_datagrams = 8;
  std::size_t max_uplink_macs = 4096;
  std::chrono::milliseconds probe_timeout{1000};
};
// The number of processors, at most 255.
std::size_t default_threads();

struct Options {
  asio::ip::udp::endpoint listen{asio::ip::make_address("127.0.0.1"), 4433};
  // Both or neither; without them the relay makes its own certificate.
  std::optional<std::string> certificate_file;
  std::optional<std::string> private_key_file;
  // The Stateless Reset secret's file; without it the secret comes from --key.
  std::optional<std::string> reset_key_file;
  PoolRange pool;
  PoolServices services;
  // A TAP device to bridge the virtual network to.
  std::optional<std::string> tap;
  spdlog::level::level_enum log_level = spdlog::level::info;
  std::chrono::seconds idle_timeout{30};
  Limits limits;
  // Threads that run the QUIC connections, each with its own socket on the port.
  std::size_t threads = default_threads();
  // The longest a thread out of work polls before it sleeps; zero: it sleeps at once.
  std::chrono::microseconds poll_window =
      std::chrono::duration_cast<std::chrono::microseconds>(webtransport::PollWindow::kDefaultCap);
};

struct CommandLine {
  bool help = false;
  bool version = false;
  Options options;
};

// The arguments after the program name; "--name value" and "--name=value" both work.
webtransport::Result<CommandLine> parse_command_line(std::span<const std::string_view> arguments);

extern const std::string_view kUsage;

// 127.0.0.1:4433 or [::1]:4433, as --listen takes it and "listening" prints it.
std::string endpoint_text(const asio::ip::udp::endpoint& endpoint);

}  // namespace orvane::relay
