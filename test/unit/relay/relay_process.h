#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relay/unique_fd.h"

namespace orvane::relay::test {

using Fd = UniqueFd;

// The relay executable of this build on 127.0.0.1 and a free port, killed with its
// test. Its stdout is read only when a line is asked for, so a test that asks for none
// leaves the pipe to fill; its stderr goes to a log file, or with `stderr_to_pipe` to a
// pipe nobody reads.
class RelayProcess {
 public:
  struct Options {
    std::vector<std::string> args = {};
    bool stderr_to_pipe = false;
#ifdef ORVANE_RELAY_BINARY
    std::string binary = ORVANE_RELAY_BINARY;
#else
    std::string binary = {};
#endif
  };

  explicit RelayProcess(Options options);
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  ~RelayProcess();

  std::uint16_t port() const {
    return port_;
  }
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/";
  }
  const std::string& digest_hex() const {
    return digest_hex_;
  }
  pid_t pid() const {
    return pid_;
  }

  std::optional<std::string> wait_for_line(std::string_view prefix,
                                           std::chrono::milliseconds timeout);
  // The counters line asked for with SIGUSR1, by name.
  std::map<std::string, std::uint64_t> counters();
  // Resident memory, from /proc.
  std::size_t rss_kib() const;
  double cpu_seconds() const;
  bool running();
  std::string log_text() const;

 private:
  bool read_more(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  Fd stdout_;
  Fd stderr_;
  std::filesystem::path log_file_;
  std::string partial_;
  std::deque<std::string> lines_;
  std::uint16_t port_ = 0;
  std::string digest_hex_;
};

}  // namespace orvane::relay::test
