#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "relay/unique_fd.h"
#include "webtransport/result.h"

namespace orvane::relay {

// The relay's port to a TAP device: it reads the frames the kernel sends out of the device
// and writes frames into it. Writes never block; a frame the device will not take is lost,
// as on a congested link.
class TapPort {
 public:
  using FrameHandler = std::function<void(std::span<const std::uint8_t>)>;

  TapPort(asio::io_context& io, UniqueFd device, std::string name);
  TapPort(const TapPort&) = delete;
  TapPort& operator=(const TapPort&) = delete;

  const std::string& name() const { return name_; }

  webtransport::Result<void> write(std::span<const std::uint8_t> frame);

  // Hands every frame read to on_frame until close().
  asio::awaitable<void> read_frames(FrameHandler on_frame, spdlog::logger& log);
  void close();

 private:
  asio::posix::stream_descriptor device_;
  std::string name_;
  std::vector<std::uint8_t> buffer_;
  bool closed_ = false;
};

}  // namespace orvane::relay
