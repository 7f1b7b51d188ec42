#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace orvane::log {

using ClientTag = std::array<std::uint8_t, 6>;

// While a scope lives, records written on its thread carry the client's MAC address in
// their header, so that the lines of several clients in one process can be told apart.
// A worker thread serves one client and opens one scope for its whole life; the
// JavaScript thread opens one around each call that may log. Scopes nest.
class ClientScope {
 public:
  explicit ClientScope(const ClientTag& mac);
  ClientScope(const ClientScope&) = delete;
  ClientScope& operator=(const ClientScope&) = delete;
  ~ClientScope();

 private:
  std::optional<ClientTag> previous_;
};

// The MAC address of the innermost scope on this thread, if any.
const std::optional<ClientTag>& current_client();

}  // namespace orvane::log
