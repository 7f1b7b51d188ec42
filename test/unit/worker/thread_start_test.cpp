#include "worker/thread_start.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <future>
#include <memory>
#include <vector>

namespace orvane::worker {
namespace {

cpu_set_t current_affinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
  return set;
}

// Pins the calling thread for the test's length and restores it after.
class PinnedCaller {
 public:
  explicit PinnedCaller(const cpu_set_t& set) : before_(current_affinity()) {
    ok_ = pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
  }
  ~PinnedCaller() { (void)pthread_setaffinity_np(pthread_self(), sizeof before_, &before_); }
  PinnedCaller(const PinnedCaller&) = delete;
  PinnedCaller& operator=(const PinnedCaller&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t before_;
  bool ok_ = false;
};

// The thread runs with the caller's processors, whether it could be started elsewhere
// (two or more of them) or not (one).
TEST(ThreadStart, RunsWithTheCallersProcessors) {
  const cpu_set_t all = current_affinity();
  std::vector<int> processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) processors.push_back(cpu);
  }
  for (const std::size_t count : {std::size_t{1}, std::size_t{2}, processors.size()}) {
    if (count > processors.size()) continue;
    SCOPED_TRACE(count);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t i = 0; i < count; ++i) CPU_SET(processors[i], &set);
    PinnedCaller caller(set);
    ASSERT_TRUE(caller.ok());

    auto seen = std::make_shared<std::promise<cpu_set_t>>();
    auto result = seen->get_future();
    ASSERT_EQ(start_detached_thread([seen] { seen->set_value(current_affinity()); }), 0);
    const cpu_set_t thread = result.get();
    EXPECT_TRUE(CPU_EQUAL(&thread, &set));
  }
}

}  // namespace
}  // namespace orvane::worker
