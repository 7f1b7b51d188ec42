#pragma once

#include <cstdint>
#include <string_view>

#include "relay/unique_fd.h"

namespace orvane::relay {

// Lines to the relay's stdout or stderr that never wait for the reader: a line that
// does not fit into a full pipe or terminal is dropped and counted, so that a reader
// who stops reading costs lines, never forwarding.
class OutputChannel {
 public:
  explicit OutputChannel(int fd);
  OutputChannel(const OutputChannel&) = delete;
  OutputChannel& operator=(const OutputChannel&) = delete;
  ~OutputChannel() = default;

  // The line and a newline in one write, or nothing. Longer lines are cut so that
  // the write stays atomic on a pipe.
  void write_line(std::string_view line);

  std::uint64_t dropped() const { return dropped_; }

 private:
  enum class Kind { File, Socket, Other };

  int fd_;
  UniqueFd own_;  // the descriptor opened here, if any
  Kind kind_ = Kind::Other;
  std::uint64_t dropped_ = 0;
};

}  // namespace orvane::relay
