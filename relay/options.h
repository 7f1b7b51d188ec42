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

namespace orvane::relay {

struct Options {
  asio::ip::udp::endpoint listen{asio::ip::make_address("127.0.0.1"), 4433};
  // Both or neither; without them the relay makes its own certificate.
  std::optional<std::string> certificate_file;
  std::optional<std::string> private_key_file;
  PoolRange pool;
  PoolServices services;
  // A TAP device to bridge the virtual network to.
  std::optional<std::string> tap;
  spdlog::level::level_enum log_level = spdlog::level::info;
  std::chrono::seconds idle_timeout{30};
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
