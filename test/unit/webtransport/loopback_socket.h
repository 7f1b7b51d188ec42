#pragma once

#include <netinet/in.h>

#include "webtransport/deno_process.h"

namespace orvane::test {

// A non-blocking UDP socket on 127.0.0.1 with a port of its own, and room in its receive
// buffer for every packet of a test case, so that the kernel drops none of them.
UniqueFd bound_loopback_socket();

sockaddr_in address_of(const UniqueFd& fd);

}  // namespace orvane::test
