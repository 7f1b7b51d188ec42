#include "worker/thread_start.h"

#include <pthread.h>
#include <sched.h>

#include <memory>
#include <optional>
#include <utility>

namespace orvane::worker {
namespace {

struct ThreadStart {
  std::function<void()> body;
  std::optional<cpu_set_t> allowed;  // restored once the thread runs
};

void* run_thread(void* argument) {
  const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  if (start->allowed) {
    (void)pthread_setaffinity_np(pthread_self(), sizeof *start->allowed, &*start->allowed);
  }
  start->body();
  return nullptr;
}

class ThreadAttributes {
 public:
  ThreadAttributes() : ok_(pthread_attr_init(&attributes_) == 0) {}
  ~ThreadAttributes() {
    if (ok_) pthread_attr_destroy(&attributes_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  bool ok() const { return ok_; }
  pthread_attr_t* get() { return &attributes_; }

 private:
  pthread_attr_t attributes_{};
  bool ok_;
};

// The caller's processors without the one it runs on, when that leaves any.
std::optional<cpu_set_t> elsewhere(const cpu_set_t& allowed) {
  const int here = sched_getcpu();
  if (here < 0 || here >= CPU_SETSIZE || !CPU_ISSET(here, &allowed) || CPU_COUNT(&allowed) < 2) {
    return std::nullopt;
  }
  cpu_set_t others = allowed;
  CPU_CLR(here, &others);
  return others;
}

}  // namespace

int start_detached_thread(std::function<void()> body) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{.body = std::move(body), .allowed = {}});
  ThreadAttributes attributes;
  if (!attributes.ok()) return EAGAIN;
  (void)pthread_attr_setdetachstate(attributes.get(), PTHREAD_CREATE_DETACHED);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    if (const auto others = elsewhere(allowed)) {
      // The thread is held until the mask is applied: it never runs here first.
      if (pthread_attr_setaffinity_np(attributes.get(), sizeof *others, &*others) == 0) {
        start->allowed = allowed;
      }
    }
  }
  pthread_t thread{};
  int rv = pthread_create(&thread, attributes.get(), run_thread, start.get());
  if (rv != 0 && start->allowed) {
    // A processor set the system refuses: start as any other thread.
    ThreadAttributes plain;
    if (!plain.ok()) return rv;
    (void)pthread_attr_setdetachstate(plain.get(), PTHREAD_CREATE_DETACHED);
    start->allowed.reset();
    rv = pthread_create(&thread, plain.get(), run_thread, start.get());
  }
  if (rv == 0) (void)start.release();  // the thread owns it now
  return rv;
}

}  // namespace orvane::worker
