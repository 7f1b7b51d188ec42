#pragma once

#include <node_api.h>

#include <utility>

namespace orvane::napi_bindings {

// Owns the JavaScript thread's one reference to a thread-safe function and gives it
// up once: on release() or when the owner goes. The function's own finaliser tells
// the owner, through forget(), when Node has destroyed it first (at environment
// teardown); nothing is released twice then.
class ThreadsafeFunction {
 public:
  ThreadsafeFunction() = default;
  explicit ThreadsafeFunction(napi_threadsafe_function function) : function_(function) {}
  ThreadsafeFunction(ThreadsafeFunction&& other) noexcept
      : function_(std::exchange(other.function_, nullptr)) {}
  ThreadsafeFunction& operator=(ThreadsafeFunction&& other) noexcept {
    if (this != &other) {
      release();
      function_ = std::exchange(other.function_, nullptr);
    }
    return *this;
  }
  ThreadsafeFunction(const ThreadsafeFunction&) = delete;
  ThreadsafeFunction& operator=(const ThreadsafeFunction&) = delete;
  ~ThreadsafeFunction() { release(); }

  napi_threadsafe_function get() const { return function_; }

  void release() {
    if (function_ == nullptr) return;
    napi_release_threadsafe_function(std::exchange(function_, nullptr), napi_tsfn_release);
  }
  void forget() { function_ = nullptr; }

 private:
  napi_threadsafe_function function_ = nullptr;
};

}  // namespace orvane::napi_bindings
