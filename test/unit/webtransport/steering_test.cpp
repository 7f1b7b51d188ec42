// The program that steers a shared port's packets, run on hand-made packets by an interpreter
// of the few classic BPF instructions it may use.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "webtransport/udp/steering.h"

namespace orvane::webtransport {
namespace {

// What the kernel's interpreter returns; nothing for an instruction this one does not know.
std::optional<std::uint32_t> run(std::span<const sock_filter> program,
                                 std::span<const std::uint8_t> packet) {
  std::uint32_t a = 0;
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& op = program[pc];
    switch (op.code) {
      case BPF_LD | BPF_B | BPF_ABS:
        if (op.k >= packet.size()) return 0;  // a load past the end ends the program
        a = packet[op.k];
        break;
      case BPF_JMP | BPF_JSET | BPF_K:
        pc += (a & op.k) != 0 ? op.jt : op.jf;
        break;
      case BPF_RET | BPF_A:
        return a;
      case BPF_RET | BPF_K:
        return op.k;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;  // fell off the end: the kernel rejects such a program
}

TEST(Steering, PicksTheSocketByTheFirstByteOfTheDestinationId) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    std::uint32_t socket;
  };
  const std::vector<Case> cases = {
      // Short header: flags, then the id.
      {"short header", {0x40, 3, 0xaa, 0xbb}, 3},
      {"short header, spin and key bits set", {0x7f, 7, 0, 0}, 7},
      // Long header: flags, version (4 bytes), id length, then the id.
      {"Initial", {0xc0, 0, 0, 0, 1, 16, 5, 0x11}, 5},
      {"Handshake", {0xe0, 0, 0, 0, 1, 16, 2, 0x11}, 2},
      {"Initial with the client's random id", {0xc3, 0, 0, 0, 1, 8, 0xf0, 1}, 0xf0},
      {"version negotiation", {0x80, 0, 0, 0, 0, 16, 4}, 4},
      // Too short to carry the byte: the kernel ends the program with 0.
      {"empty", {}, 0},
      {"short header of one byte", {0x40}, 0},
      {"truncated long header", {0xc0, 0, 0, 0, 1, 16}, 0},
  };
  const auto program = steering_program();
  for (const Case& c : cases) {
    EXPECT_EQ(run(program, c.packet), std::optional<std::uint32_t>(c.socket)) << c.name;
  }
}

}  // namespace
}  // namespace orvane::webtransport
