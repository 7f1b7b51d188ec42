#pragma once

#include <linux/filter.h>

#include <array>

namespace orvane::webtransport {

// A classic BPF program for a SO_REUSEPORT group whose sockets join in the order of their
// endpoints' indices: it picks the socket by the first byte of the packet's destination
// connection id, which the endpoint that issued the id set to its index. The program sees
// the UDP payload; an index past the group's end leaves the choice to the kernel's hash.
std::array<sock_filter, 6> steering_program();

// Attaches the program to the group of this bound socket; false where the kernel refuses.
bool attach_steering(int socket);

}  // namespace orvane::webtransport
