#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace orvane::webtransport {

// The live connections of each endpoint on a shared port, so that a new connection goes to
// the endpoint that holds fewest. Read and written by every endpoint's thread.
class PortLoad {
 public:
  explicit PortLoad(std::size_t endpoints);

  // Counts a new connection for the endpoint holding fewest now and returns its index:
  // `here` (the caller's own endpoint) whenever it is one of those holding fewest.
  // Concurrent callers never both take the one place that makes a minimum.
  std::size_t place(std::size_t here);
  void add(std::size_t endpoint);
  void remove(std::size_t endpoint);
  std::vector<std::size_t> counts() const;

 private:
  std::unique_ptr<std::atomic<std::size_t>[]> counts_;
  std::size_t size_;
};

}  // namespace orvane::webtransport
