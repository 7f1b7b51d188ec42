#include "webtransport/udp/receive_offload_hold.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <optional>

namespace orvane::webtransport {
namespace {

long open_descriptors() {
  const std::filesystem::directory_iterator entries("/proc/self/fd");
  return std::distance(std::filesystem::begin(entries), std::filesystem::end(entries));
}

// Holds live as long as an environment of the add-on; one that leaked its socket, or closed
// another's number twice, would show in the process's descriptors.
TEST(ReceiveOffloadHold, KeepsOneSocketForItsLifeAndLeavesNoneBehind) {
  const long before = open_descriptors();
  std::optional<ReceiveOffloadHold> first(std::in_place);
  std::optional<ReceiveOffloadHold> second(std::in_place);
  ASSERT_TRUE(first->holding()) << "UDP receive offload is refused on this kernel";
  EXPECT_EQ(open_descriptors(), before + 2);
  first.reset();
  EXPECT_EQ(open_descriptors(), before + 1);
  second.reset();
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace orvane::webtransport
