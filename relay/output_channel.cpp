#include "relay/output_channel.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace orvane::relay {

OutputChannel::OutputChannel(int fd) : fd_(fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return;
  if (S_ISREG(status.st_mode)) {
    kind_ = Kind::File;
  } else if (S_ISSOCK(status.st_mode)) {
    kind_ = Kind::Socket;
  } else if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
    // A file description of its own, so that non-blocking writes here change nothing
    // for the other processes that share the pipe or terminal.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    own_.reset(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (own_) fd_ = own_.get();
  }
}

void OutputChannel::write_line(std::string_view line) {
  std::string text(line.substr(0, PIPE_BUF - 1));
  text += '\n';
  ssize_t written = -1;
  switch (kind_) {
    case Kind::File:
      written = write(fd_, text.data(), text.size());
      break;
    case Kind::Socket:
      written = send(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      break;
    case Kind::Other: {
      // Without a descriptor of its own the line goes only when there is room for it.
      pollfd ready{.fd = fd_, .events = POLLOUT, .revents = 0};
      if (own_ || (poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0)) {
        written = write(fd_, text.data(), text.size());
      }
      break;
    }
  }
  if (written != static_cast<ssize_t>(text.size())) ++dropped_;
}

}  // namespace orvane::relay
