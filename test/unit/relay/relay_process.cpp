/*
 * Runs the relay as a child process and lets a test read its output, counters, memory and
 * processor time. The constructor forks, executes the binary and waits for two start-up lines to
 * learn the port and the digest. Output passes through read_more, which cuts the pipe's bytes into
 * lines_, and wait_for_line, which consumes them; counters sends a signal and parses the line that
 * answers. The destructor kills and reaps the child and removes its log file.
 */
#include "relay/relay_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace orvane::relay::test {

namespace {

std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  // Close-on-exec keeps the pipe ends out of the relay. The copies dup2 makes in the child lack
  // the flag, so its stdout and stderr survive execv.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return {Fd(fds[0]), Fd(fds[1])};
}

std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

RelayProcess::RelayProcess(Options options) {
  std::string log_path = (std::filesystem::temp_directory_path() / "orvane-relay-XXXXXX").string();
  // mkostemp writes the chosen name over the X's, so log_file_ can be set only afterwards.
  Fd log(mkostemp(log_path.data(), O_CLOEXEC));
  if (!log) throw std::system_error(errno, std::generic_category(), "mkostemp");
  log_file_ = log_path;
  std::vector<std::string> texts{options.binary, "--listen", "127.0.0.1:0"};
  texts.insert(texts.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers lead into texts, which must not change from here until execv.
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();
  const int err_target = options.stderr_to_pipe ? err_write.get() : log.get();
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    // The death signal covers only a parent that dies after this call. If it died earlier, the
    // child already has another parent, and the comparison catches that.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(126);
    if (dup2(out_write.get(), STDOUT_FILENO) < 0 || dup2(err_target, STDERR_FILENO) < 0) {
      _exit(126);
    }
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  pid_ = pid;
  stdout_ = std::move(out_read);
  // Holding the read end keeps the relay's writes to stderr from failing with a broken pipe.
  if (options.stderr_to_pipe) stderr_ = std::move(err_read);

  // The order matters: wait_for_line discards the lines before its match, so asking for the
  // certificate first would lose a listening line printed ahead of it.
  const auto listening = wait_for_line("listening ", std::chrono::seconds(20));
  const auto certificate = wait_for_line("certificate sha256 ", std::chrono::seconds(5));
  if (!listening || !certificate) {
    throw std::runtime_error("the relay did not start: " + log_text());
  }
  port_ = static_cast<std::uint16_t>(std::stoi(listening->substr(listening->rfind(':') + 1)));
  digest_hex_ = certificate->substr(certificate->rfind(' ') + 1);
}

RelayProcess::~RelayProcess() {
  // After running() has reaped the child pid_ is -1, and kill with -1 would signal every process
  // the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::error_code ignored;
  std::filesystem::remove(log_file_, ignored);
}

bool RelayProcess::read_more(std::chrono::milliseconds timeout) {
  if (!stdout_) return false;
  pollfd entry{stdout_.get(), POLLIN, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
  // True means the caller may try again, also after a timeout or an interrupted call.
  if (ready <= 0) return ready == 0 || errno == EINTR;
  char buffer[4096];
  const ssize_t count = ::read(stdout_.get(), buffer, sizeof buffer);
  if (count <= 0) {
    if (count < 0 && errno == EINTR) return true;
    stdout_.reset();
    return false;
  }
  partial_.append(buffer, static_cast<std::size_t>(count));
  // An unfinished line stays in partial_: "coun" followed by "ters a=1" and a newline gives one
  // line.
  for (std::size_t newline; (newline = partial_.find('\n')) != std::string::npos;) {
    lines_.push_back(partial_.substr(0, newline));
    partial_.erase(0, newline + 1);
  }
  return true;
}

std::optional<std::string> RelayProcess::wait_for_line(std::string_view prefix,
                                                       std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (it->starts_with(prefix)) {
        std::string line = std::move(*it);
        // Drops the match and everything before it, while later lines stay for the next call.
        lines_.erase(lines_.begin(), it + 1);
        return line;
      }
    }
    lines_.clear();
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_more(left)) return std::nullopt;
  }
}

std::map<std::string, std::uint64_t> RelayProcess::counters() {
  // Lines written before the signal are not the answer.
  while (read_more(std::chrono::milliseconds(0)) && !lines_.empty()) lines_.clear();
  lines_.clear();
  ::kill(pid_, SIGUSR1);
  const auto line = wait_for_line("counters ", std::chrono::seconds(10));
  if (!line) throw std::runtime_error("the relay printed no counters: " + log_text());
  std::map<std::string, std::uint64_t> counters;
  // 9 is the length of "counters ". Each word after it is a pair, so "a=3" stores 3 under "a".
  std::istringstream words(line->substr(9));
  for (std::string pair; words >> pair;) {
    const auto equals = pair.find('=');
    counters[pair.substr(0, equals)] = std::stoull(pair.substr(equals + 1));
  }
  return counters;
}

std::size_t RelayProcess::rss_kib() const {
  const std::string status = proc_file(pid_, "status");
  const auto at = status.find("VmRSS:");
  // stoul skips the padding and stops at the unit. A process that has no such line gives 0.
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
}

double RelayProcess::cpu_seconds() const {
  const std::string stat = proc_file(pid_, "stat");
  // The command name stands in parentheses and may itself hold spaces or parentheses, so counting
  // starts after the last one, at field 3.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  std::uint64_t user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  // Fields 14 and 15 are user and system time in clock ticks: 250 ticks at 100 per second make 2.5
  // seconds.
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool RelayProcess::running() {
  int status = 0;
  if (pid_ <= 0) return false;
  if (waitpid(pid_, &status, WNOHANG) == 0) return true;
  // The kernel may now reuse the number, so neither the destructor nor a later call may act on it.
  pid_ = -1;  // reaped
  return false;
}

std::string RelayProcess::log_text() const {
  std::ifstream in(log_file_);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace orvane::relay::test
