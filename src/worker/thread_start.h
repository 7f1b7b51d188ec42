#pragma once

#include <functional>

namespace orvane::worker {

// Starts `body` on a new detached thread, first placed on a processor other than the
// caller's. The caller is usually the JavaScript thread, which a virtual machine's host
// keeps busy: the kernel may queue a new thread behind its creator, so that its first
// packet waited for the creator's time slice (about 5 ms, measured). Once running, the
// thread may use every processor the caller could. Returns the error number of a thread
// that could not be started, 0 otherwise.
int start_detached_thread(std::function<void()> body);

}  // namespace orvane::worker
