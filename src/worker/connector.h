#pragma once

#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "webtransport/result.h"
#include "worker/session_link.h"

namespace orvane::worker {

// The endpoint of one connection attempt; it carries at most one session.
class EndpointLink {
 public:
  virtual ~EndpointLink() = default;
  // The established session, or the readable reason why there is none.
  virtual asio::awaitable<webtransport::Result<std::unique_ptr<SessionLink>>> connect(
      const std::string& url) = 0;
};

// Makes a fresh endpoint for every connection attempt.
class Connector {
 public:
  virtual ~Connector() = default;
  // The endpoint, or the operating system's reason why there is none.
  virtual webtransport::Result<std::unique_ptr<EndpointLink>> create_endpoint() = 0;
};

}  // namespace orvane::worker
