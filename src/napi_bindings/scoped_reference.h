#pragma once

#include <node_api.h>

#include <utility>

namespace orvane::napi_bindings {

// Owns one napi_ref with a count of 1: the value stays alive, and its memory where it
// is, for as long as the guard holds the reference.
class ScopedReference {
 public:
  ScopedReference(napi_env env, napi_ref reference) : env_(env), reference_(reference) {}
  ScopedReference(ScopedReference&& other) noexcept
      : env_(other.env_), reference_(std::exchange(other.reference_, nullptr)) {}
  ScopedReference& operator=(ScopedReference&&) = delete;
  ScopedReference(const ScopedReference&) = delete;
  ScopedReference& operator=(const ScopedReference&) = delete;
  ~ScopedReference() { release(); }

  // Drops the count taken at creation, then the reference itself.
  void release() {
    if (reference_ == nullptr) return;
    napi_reference_unref(env_, reference_, nullptr);
    delete_only();
  }

  // Deletes the reference without touching its count first.
  void delete_only() {
    if (reference_ == nullptr) return;
    napi_delete_reference(env_, std::exchange(reference_, nullptr));
  }

 private:
  napi_env env_;
  napi_ref reference_;
};

}  // namespace orvane::napi_bindings
