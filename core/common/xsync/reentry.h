// Debug check for the containers' one rule about callbacks: a callback that
// runs under a container's lock must not call back into that container (it
// would deadlock or corrupt the structure it is called from). Release builds
// compile the checks away.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace veltrane::xsync {

// Marks, for this thread, that a callback of `owner` runs under its lock.
class CallbackScope {
 public:
#ifndef NDEBUG
  explicit CallbackScope(const void* owner) noexcept : owner_(owner), prev_(top_) { top_ = this; }
  ~CallbackScope() { top_ = prev_; }
  static bool Active(const void* owner) noexcept {
    for (const CallbackScope* s = top_; s != nullptr; s = s->prev_) {
      if (s->owner_ == owner) return true;
    }
    return false;
  }
#else
  explicit CallbackScope(const void*) noexcept {}
  static bool Active(const void*) noexcept { return false; }
#endif
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
#ifndef NDEBUG
  const void* owner_;
  const CallbackScope* prev_;
  static inline thread_local const CallbackScope* top_ = nullptr;
#endif
};

// Stops the program when called from inside a callback of `owner`.
inline void AssertNotInCallback(const void* owner, const char* container) noexcept {
#ifndef NDEBUG
  if (CallbackScope::Active(owner)) {
    std::fprintf(stderr, "%s: a callback called back into its own container\n", container);
    std::abort();
  }
#else
  (void)owner;
  (void)container;
#endif
}

}  // namespace veltrane::xsync
