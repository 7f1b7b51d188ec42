/*
 * Runs a Deno child process for the tests and talks to it by lines: stdin and stdout are pipes,
 * stderr is appended to a log file. After start(), wait_for_line() alternates between searching
 * the queue of unread lines and reading more output into it; lines that don't match stay queued
 * for later waits. kill() ends and reaps the child but keeps the remaining output, which can be
 * read until the next start() clears it.
 */
#include "webtransport/deno_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "webtransport/test_certificates.h"

namespace orvane::test {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// Gives up ownership without closing; the caller has to close the descriptor from here on.
int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// Closes the old descriptor before taking the new one, so it must not be given the descriptor it
// already holds.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe make_pipe() {
  int fds[2];
  // Close-on-exec keeps the pipe ends out of executed programs. An inherited write end would stay
  // open there and hold back end of file from the reader.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  // Existing settings of these three variables are dropped before ours are added, because a
  // duplicate name leaves it to the reader which value counts.
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("DENO_NO_UPDATE_CHECK=") || text.starts_with("DENO_NO_PACKAGE_JSON=") ||
        text.starts_with("NO_COLOR=")) {
      continue;
    }
    env.emplace_back(text);
  }
  env.emplace_back("DENO_NO_UPDATE_CHECK=1");
  env.emplace_back("DENO_NO_PACKAGE_JSON=1");
  env.emplace_back("NO_COLOR=1");
  return env;
}

// The pointers lead into the given strings, so the vector must stay alive and unchanged until
// execve. The closing null is how execve finds the end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

void DenoProcess::start(const std::vector<std::string>& args, const std::filesystem::path& work_dir,
                        const std::filesystem::path& log_file) {
  if (running()) throw std::runtime_error("a Deno process is already running");

  // Everything that allocates is prepared before the fork, since the child may not call the
  // allocator.
  std::vector<std::string> argv_texts{
      (source_dir() / "node_modules" / "@deno" / "linux-x64-glibc" / "deno").string()};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = child_environment();
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  const std::string work_dir_text = work_dir.string();

  UniqueFd log(::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!log) throw std::system_error(errno, std::generic_category(), "open " + log_file.string());
  Pipe input = make_pipe();
  Pipe output = make_pipe();
  const pid_t parent = getpid();

  // fork rather than posix_spawn so that the child can ask to die with its parent. Only
  // async-signal-safe calls follow in the child.
  const pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    // If the parent died before prctl took effect, no signal would ever come; the changed parent
    // id reveals that case. Linux ties the signal to the thread that forked, so that thread has to
    // outlive the child.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
    // The copies made by dup2 don't inherit close-on-exec, so these three survive execve. Exit
    // code 126 means this setup failed, 127 that the program couldn't be executed.
    if (dup2(input.read_end.get(), STDIN_FILENO) < 0 ||
        dup2(output.write_end.get(), STDOUT_FILENO) < 0 || dup2(log.get(), STDERR_FILENO) < 0 ||
        chdir(work_dir_text.c_str()) != 0) {
      _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }

  // The child's ends of both pipes close when input and output go out of scope. If this process
  // kept the write end of stdout, it would never see end of file.
  pid_ = pid;
  stdin_ = std::move(input.write_end);
  stdout_ = std::move(output.read_end);
  partial_line_.clear();
  unread_lines_.clear();
  log_file_ = log_file;
}

std::optional<std::string> DenoProcess::take_line(std::string_view prefix) {
  for (auto it = unread_lines_.begin(); it != unread_lines_.end(); ++it) {
    if (it->starts_with(prefix)) {
      std::string line = std::move(*it);
      unread_lines_.erase(it);
      return line;
    }
  }
  return std::nullopt;
}

// Returns false only when the output has ended. True can also mean a timeout or an interrupted
// call, so callers must keep their own deadline.
bool DenoProcess::read_more(std::chrono::milliseconds timeout) {
  if (!stdout_) return false;
  pollfd entry{stdout_.get(), POLLIN, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
  if (ready <= 0) return true;

  char buffer[4096];
  const ssize_t count = ::read(stdout_.get(), buffer, sizeof buffer);
  if (count < 0) {
    if (errno == EINTR || errno == EAGAIN) return true;
    throw std::system_error(errno, std::generic_category(), "read");
  }
  if (count == 0) {
    // A last line without a newline still counts as a line.
    if (!partial_line_.empty()) unread_lines_.push_back(std::move(partial_line_));
    partial_line_.clear();
    stdout_.reset();
    return false;
  }
  partial_line_.append(buffer, static_cast<std::size_t>(count));
  std::size_t newline;
  // With "ab\ncd" buffered, "ab" is queued and "cd" waits for the rest of its line.
  while ((newline = partial_line_.find('\n')) != std::string::npos) {
    unread_lines_.push_back(partial_line_.substr(0, newline));
    partial_line_.erase(0, newline + 1);
  }
  return true;
}

std::optional<std::string> DenoProcess::wait_for_line(std::string_view prefix,
                                                      std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (auto line = take_line(prefix)) return line;
    // Rounded up, so that 0.4 ms left becomes a 1 ms wait and not zero, which would end the wait
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // The last search is needed because the final read may have queued the wanted line just before
    // end of file.
    if (left.count() <= 0 || !read_more(left)) return take_line(prefix);
  }
}

bool DenoProcess::write_line(std::string_view line) {
  if (!stdin_) return false;
  std::string text(line);
  text.push_back('\n');
  std::size_t written = 0;
  while (written < text.size()) {
    // MSG_NOSIGNAL does not exist for pipes; a write to a dead reader must not raise SIGPIPE.
    sigset_t pipe_signal, previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    const ssize_t count = ::write(stdin_.get(), text.data() + written, text.size() - written);
    // Saved at once, as the signal calls below may change errno.
    const int error = errno;
    if (count < 0 && error == EPIPE) {
      const timespec no_wait{0, 0};
      // Takes the pending SIGPIPE while it is still blocked; otherwise restoring the mask would
      // deliver it.
      sigtimedwait(&pipe_signal, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (count < 0) {
      if (error == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(count);
  }
  return true;
}

void DenoProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // Reaps the child so that no zombie remains, trying again if a signal interrupts the wait.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  stdin_.reset();
  // The writer is gone, so this normally ends at end of file at once; the deadline only guards
  // against a descendant that still holds the pipe.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline && read_more(std::chrono::milliseconds(100))) {
  }
  stdout_.reset();
}

std::string DenoProcess::log_text() const {
  std::ifstream in(log_file_);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace orvane::test
