/*
 * Binds a fresh descriptor to a named TAP interface with one ioctl; each failure returns an error
 * that starts with the quoted name.
 */
#include "relay/tap_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace orvane::relay {

webtransport::Result<UniqueFd> open_tap_device(std::string_view name) {
  const std::string quoted = "TAP device \"" + std::string(name) + "\"";
  // IFNAMSIZ includes the terminating null: with Linux's 16, the longest name is 15 characters.
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return webtransport::Error{quoted + ": a name of 1 to " + std::to_string(IFNAMSIZ - 1) +
                               " characters is needed"};
  }
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    return webtransport::Error{quoted + ": cannot open /dev/net/tun: " + std::strerror(errno)};
  }
  ifreq request{};
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  // copy() adds no null; the zeroed request supplies it.
  name.copy(request.ifr_name, name.size());
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) {
    return webtransport::Error{quoted + ": " + std::strerror(errno)};
  }
  return fd;
}

}  // namespace orvane::relay
