#include "webtransport/udp/steering.h"

#include <sys/socket.h>

namespace orvane::webtransport {

std::array<sock_filter, 6> steering_program() {
  // A short header's id starts at byte 1; a long header's after the version and the id's
  // length, at byte 6. A packet too short for the load ends the program with 0.
  return {{
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 2, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),
      BPF_STMT(BPF_RET | BPF_A, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
      BPF_STMT(BPF_RET | BPF_A, 0),
  }};
}

bool attach_steering(int socket) {
  auto program = steering_program();
  const sock_fprog fprog{.len = static_cast<unsigned short>(program.size()),
                         .filter = program.data()};
  return setsockopt(socket, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &fprog, sizeof fprog) == 0;
}

}  // namespace orvane::webtransport
