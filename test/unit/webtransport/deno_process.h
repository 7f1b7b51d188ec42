#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::test {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release();
  void reset(int fd = -1);
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A Deno child process on loopback-only test duty: stdin and stdout are pipes, stderr goes to a log
// file. The process is killed (SIGKILL) and reaped by kill() and by the destructor, and also dies
// with the thread that started it, so a crashed test leaves nothing listening.
class DenoProcess {
 public:
  DenoProcess() = default;
  DenoProcess(const DenoProcess&) = delete;
  DenoProcess& operator=(const DenoProcess&) = delete;
  ~DenoProcess() { kill(); }

  // Runs the Deno of the repository (node_modules) with `args` in `work_dir`, with its update
  // check and package.json discovery off; stderr is appended to `log_file`. Throws
  // std::runtime_error if the process cannot be started or one is already running.
  void start(const std::vector<std::string>& args, const std::filesystem::path& work_dir,
             const std::filesystem::path& log_file);

  // The first unread stdout line that starts with `prefix`, whole and without its line end,
  // waiting for it up to `timeout`; the lines before it stay unread. Empty when the timeout passes
  // or stdout ends without such a line.
  std::optional<std::string> wait_for_line(std::string_view prefix,
                                           std::chrono::milliseconds timeout);

  // Writes `line` and a line end to the process's stdin; false if the process has gone.
  bool write_line(std::string_view line);

  // SIGKILL, reap, and read what stdout still held. Does nothing when not running.
  void kill();

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& log_file() const { return log_file_; }
  // The log file's text, for failure messages.
  std::string log_text() const;

 private:
  std::optional<std::string> take_line(std::string_view prefix);
  // Reads once from stdout, waiting up to `timeout`; false once stdout has ended.
  bool read_more(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  UniqueFd stdin_;
  UniqueFd stdout_;
  std::string partial_line_;
  std::deque<std::string> unread_lines_;
  std::filesystem::path log_file_;
};

}  // namespace orvane::test
