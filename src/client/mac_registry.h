#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "client/client_shared.h"

namespace orvane::client {

// A MAC address held by one client object for as long as the object lives; no other
// live client of the process can be given the same address meanwhile.
class MacLease {
 public:
  MacLease(MacLease&& other) noexcept;
  MacLease& operator=(MacLease&& other) noexcept;
  MacLease(const MacLease&) = delete;
  MacLease& operator=(const MacLease&) = delete;
  ~MacLease();

  const MacAddress& mac() const { return mac_; }

 private:
  friend MacLease lease_unique_mac(std::string_view, const std::function<std::uint64_t()>&,
                                   std::uint32_t);
  explicit MacLease(const MacAddress& mac) : mac_(mac), held_(true) {}
  void release();

  MacAddress mac_;
  bool held_;
};

// derive_mac(url, clock(), pid), with the clock read again for as long as the address
// is held by another live client.
MacLease lease_unique_mac(std::string_view url, const std::function<std::uint64_t()>& clock,
                          std::uint32_t pid);

}  // namespace orvane::client
