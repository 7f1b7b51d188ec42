#pragma once

#include <optional>
#include <string>
#include <utility>

#include "client/client.h"

namespace orvane::client::testing {

// A client whose worker is never started: the worker's ends and references are kept
// here instead, so a test can play the worker's part.
struct CapturedClient {
  std::optional<worker::WorkerInputs> worker;
  Client client;

  explicit CapturedClient(std::string url = "https://relay.test/",
                          std::optional<std::string> certificate_hash = std::nullopt)
      : client(
            Client::create(std::move(url), std::move(certificate_hash),
                           [this](worker::WorkerInputs inputs) { worker = std::move(inputs); })) {}
};

}  // namespace orvane::client::testing
