/*
 * Works out which IPv4 hosts may be handed out and leases them to MAC addresses on behalf of
 * sessions. Bounds from make_pool_range feed an AddressPool, which draws fresh addresses in rising
 * order and then reuses idle ones. A lease with a holder has its MAC in held_by_, one without has
 * it in idle_, and the methods must keep both maps in step with leases_.
 */
#include "relay/address_pool.h"

#include <string>

#include "relay/mac_text.h"

namespace orvane::relay {
namespace {

// The 15th host is where the conventional user-mode network of a virtual machine starts.
constexpr std::uint32_t kDefaultStartOffset = 15;

std::uint32_t to_host_order(const protocol::Ipv4Address& address) {
  return std::uint32_t{address[0]} << 24 | std::uint32_t{address[1]} << 16 |
         std::uint32_t{address[2]} << 8 | std::uint32_t{address[3]};
}

protocol::Ipv4Address to_address(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

}  // namespace

webtransport::Result<PoolRange> make_pool_range(const protocol::Ipv4Address& network,
                                                unsigned prefix,
                                                std::optional<protocol::Ipv4Address> start,
                                                std::optional<protocol::Ipv4Address> end) {
  const std::string cidr = ipv4_text(network) + "/" + std::to_string(prefix);
  if (prefix > 30) {
    return webtransport::Error{"pool " + cidr + " has no room for hosts (prefix at most 30)"};
  }
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /24 the mask
  // is (1 << 8) - 1 = 255.
  const std::uint32_t host_mask =
      prefix == 0 ? 0xffffffffu : (std::uint32_t{1} << (32 - prefix)) - 1;
  const std::uint32_t base = to_host_order(network);
  if ((base & host_mask) != 0) {
    return webtransport::Error{"pool " + cidr + " is not a network address"};
  }
  const std::uint32_t broadcast = base | host_mask;
  PoolRange range{.first = 0, .last = broadcast - 1};
  if (start) {
    range.first = to_host_order(*start);
    if (range.first <= base || range.first >= broadcast) {
      return webtransport::Error{"pool start " + ipv4_text(*start) + " is not a host of " + cidr};
    }
  } else {
    // A /28 has mask 15, so offset 15 would be its broadcast address and the pool starts at base +
    // 1; a /27 has mask 31 and starts at base + 15.
    range.first = host_mask > kDefaultStartOffset ? base + kDefaultStartOffset : base + 1;
  }
  if (end) {
    range.last = to_host_order(*end);
    if (range.last <= base || range.last >= broadcast) {
      return webtransport::Error{"pool end " + ipv4_text(*end) + " is not a host of " + cidr};
    }
    if (range.last < range.first) {
      return webtransport::Error{"pool end " + ipv4_text(*end) + " lies below its start " +
                                 ipv4_text(to_address(range.first))};
    }
  }
  return range;
}

AddressPool::AddressPool(PoolRange range, PoolServices services)
    : range_(range), services_(services), next_fresh_(range.first) {}

std::optional<protocol::Ipv4Address> AddressPool::assign(const protocol::MacAddress& mac,
                                                         SessionId holder) {
  // A session that changes MAC gives up the old one first, so that even in a full pool
  // free_address finds an idle lease to reuse.
  if (const auto held = held_by_.find(holder); held != held_by_.end() && held->second != mac) {
    make_idle(held->second, leases_.at(held->second));
  }

  if (const auto found = leases_.find(mac); found != leases_.end()) {
    Lease& lease = found->second;
    if (lease.holder) {
      // Drops the former holder's entry, so its later release finds nothing and cannot idle a
      // lease that has moved on.
      held_by_.erase(*lease.holder);
    } else {
      idle_.erase(lease.idle_since);
    }
    lease.holder = holder;
    held_by_[holder] = mac;
    return to_address(lease.address);
  }

  const auto address = free_address();
  if (!address) return std::nullopt;
  leases_[mac] = Lease{.address = *address, .holder = holder};
  held_by_[holder] = mac;
  return to_address(*address);
}

void AddressPool::release(SessionId holder) {
  const auto held = held_by_.find(holder);
  if (held == held_by_.end()) return;
  make_idle(held->second, leases_.at(held->second));
}

void AddressPool::make_idle(protocol::MacAddress mac, Lease& lease) {
  held_by_.erase(*lease.holder);
  lease.holder.reset();
  // Stamps rise from 1 without repeating, so idle_.begin() is the longest idle MAC.
  lease.idle_since = ++releases_;
  idle_[lease.idle_since] = mac;
}

std::optional<std::uint32_t> AddressPool::free_address() {
  // The counter is 64 bits wide, so it can step past a last of 0xffffffff instead of wrapping to
  // 0.
  if (next_fresh_ <= range_.last) return static_cast<std::uint32_t>(next_fresh_++);
  if (idle_.empty()) return std::nullopt;
  const auto oldest = idle_.begin();
  const auto lease = leases_.find(oldest->second);
  const std::uint32_t address = lease->second.address;
  leases_.erase(lease);
  idle_.erase(oldest);
  return address;
}

}  // namespace orvane::relay
